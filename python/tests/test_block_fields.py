"""_blocks reads pcaprofile's fields as the plug-in's run does: the
component count and structuring elements it gives the Dask path are the
ones the plug-in makes its bands from, at the edges of each field's range."""

import pytest

import quindor
from quindor import _blocks
from conftest import make_scene


@pytest.mark.parametrize("values", [
    ["0", "7", ""], ["1", "7", ""], ["4", "7", ""], ["5", "7", ""], ["-1", "7", ""],
    ["2", "0", ""], ["2", "30", ""], ["2", "31", ""],
    ["2", "7", "2;19;2"], ["2", "7", "0;31;1"], ["2", "7", "1;30;0"], ["2", "7", "4;9"],
])
def test_profile_settings_are_the_plugins(values):
    cube, _ = make_scene(rows=8, columns=9, bands=4)
    pcas, elements = _blocks.profile_settings(values, cube.shape[2])
    result = quindor.run("pcaprofile", cube, values, quiet=True)["cube"]
    assert 1 <= pcas <= cube.shape[2]
    assert result.shape[2] == cube.shape[2] + (2 * len(elements) + 1) * pcas, values
