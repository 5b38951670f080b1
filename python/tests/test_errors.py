"""Error types: one table of calls and the exception each must raise."""

import numpy as np
import pytest

import quindor
from conftest import make_scene

CUBE, TRUTH = make_scene(rows=8, columns=10, bands=3)
MAP = np.ones((8, 10), np.uint32)
NAN_CUBE = CUBE.copy()
NAN_CUBE[5, 3, 2] = np.nan
NAN_CUBE[5, 3, 0] = -np.inf
NAN_CUBE[6, 1, 1] = np.nan
NAN_TEXT = "2 pixels (the first at x 3, y 5) hold 3 NaN or infinite samples"


def write(folder, name, data):
    (folder / name).write_bytes(data)
    return str(folder / name)


CASES = [
    # files
    ("missing file", lambda d: quindor.load(d / "absent.qdr"), FileNotFoundError, "absent.qdr"),
    ("missing MAT variable file", lambda d: quindor.load_map(d / "absent.mat:gt"), FileNotFoundError, ""),
    ("no known format", lambda d: quindor.load(write(d, "notes.txt", b"hello")), OSError, "notes.txt"),
    ("unreadable QDR", lambda d: quindor.load(write(d, "bad.qdr", b"QDR\0" + b"\xff" * 40)), OSError,
     "cannot load"),
    ("a folder", lambda d: quindor.load(d), IsADirectoryError, ""),
    ("save into a missing folder", lambda d: quindor.save(d / "no/cube.qdr", CUBE), FileNotFoundError, ""),
    ("save with no format", lambda d: quindor.save(d / "cube.xyz", CUBE), OSError, ".xyz"),
    ("a cube as a map", lambda d: (quindor.save(d / "c.qdr", CUBE), quindor.load_map(d / "c.qdr")),
     ValueError, "one band"),
    ("non-label samples in a file", lambda d: (quindor.save(d / "m.qdr", CUBE[:, :, :1] + 0.5),
                                               quindor.load_map(d / "m.qdr")), ValueError, "not a label"),
    # shapes and dtypes
    ("2-D cube", lambda d: quindor.denoise(CUBE[:, :, 0]), ValueError, "3 dimensions"),
    ("4-D cube", lambda d: quindor.profile(CUBE[None]), ValueError, "3 dimensions"),
    ("3-D map", lambda d: quindor.smooth(CUBE), ValueError, "2 dimensions"),
    ("text cube", lambda d: quindor.watershed(np.full((2, 2, 2), "a")), ValueError, "numeric"),
    ("complex cube", lambda d: quindor.save(d / "c.qdr", CUBE + 1j), ValueError, "numeric"),
    ("mismatched maps", lambda d: quindor.vote(MAP, MAP[:, :9]), ValueError, "8 × 9, the cube 8 × 10 (rows × columns)"),
    ("map beside a cube", lambda d: quindor.run("smoothing", CUBE, classification=MAP[:7]), ValueError, ""),
    ("ground truth of another size", lambda d: quindor.smooth(MAP, ground_truth=MAP.T), ValueError, ""),
    ("negative label", lambda d: quindor.save_map(d / "m.qdr", -MAP.astype(int)), ValueError, "not a label"),
    ("fractional label", lambda d: quindor.smooth(MAP * 1.5), ValueError, "not a label"),
    ("empty cube", lambda d: quindor.denoise(np.zeros((0, 4, 2))), ValueError, "no samples"),
    # samples that are no numbers, refused wherever a cube goes in
    ("NaN cube to denoise", lambda d: quindor.denoise(NAN_CUBE), ValueError, NAN_TEXT),
    ("NaN cube to profile", lambda d: quindor.profile(NAN_CUBE), ValueError, NAN_TEXT),
    ("NaN cube to watershed", lambda d: quindor.watershed(NAN_CUBE), ValueError, NAN_TEXT),
    ("NaN cube to run", lambda d: quindor.run("smoothing", NAN_CUBE, classification=MAP), ValueError,
     NAN_TEXT),
    ("NaN cube to classify", lambda d: quindor.classify(NAN_CUBE, TRUTH, quiet=True), ValueError,
     NAN_TEXT),
    # parameters and names
    ("unknown plug-in", lambda d: quindor.run("nosuch", CUBE), ValueError, "nosuch"),
    ("unknown help", lambda d: quindor.help("nosuch"), ValueError, "nosuch"),
    ("too many parameters", lambda d: quindor.run("smoothing", None, [8, 50, 1], MAP), ValueError,
     "takes 2 parameter(s), 3 given"),
    ("value longer than its field", lambda d: quindor.run("denoising", CUBE, ["2", "12.25"]),
     ValueError, "longer than its 4-byte field"),
    ("negative threshold", lambda d: quindor.denoise(CUBE, threshold=-1), ValueError,
     "threshold must be a number from 0 up"),
    ("unknown vote rule", lambda d: quindor.vote(MAP, MAP, rule="mean"), ValueError, "rule"),
    ("unknown classify option", lambda d: quindor.classify(CUBE, TRUTH, colour=1), ValueError,
     "--colour"),
    ("refused training share", lambda d: quindor.classify(CUBE, TRUTH, train="many"), ValueError, ""),
    ("unknown step", lambda d: quindor.classify(CUBE, TRUTH, steps=["svm", "dance"]), ValueError, "dance"),
    ("ground truth not labels", lambda d: quindor.classify(CUBE, TRUTH - 0.5), ValueError, "not a label"),
    # failures reported by the plug-in or the workflow
    ("label above the classes", lambda d: quindor.smooth(MAP * 9, ground_truth=MAP * 2, quiet=True),
     RuntimeError, "smoothing reported a failure"),
    ("no labelled pixel", lambda d: quindor.classify(CUBE, TRUTH * 0, quiet=True), RuntimeError,
     "no labelled pixel"),
]


@pytest.mark.parametrize("what, call, error, message", CASES, ids=[c[0] for c in CASES])
def test_error_type(tmp_path, what, call, error, message):
    with pytest.raises(error) as caught:
        call(tmp_path)
    assert message in str(caught.value)
    if error is ValueError or error is RuntimeError:
        assert not isinstance(caught.value, OSError)
