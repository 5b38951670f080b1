"""Labelled arrays: xarray in and out with the scene's metadata, the
denoising threshold in the cube's units, warnings for values the plug-ins
bring into range, the notebook view and the progress bar."""

import ast
import os
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest

import quindor
from conftest import make_scene, same_bits

xr = pytest.importorskip("xarray")
pytest.importorskip("rioxarray")
from affine import Affine  # noqa: E402  (rasterio's, there with rioxarray)

WKT_UTM = 'PROJCS["WGS 84 / UTM zone 30N",GEOGCS["WGS 84",DATUM["WGS_1984",SPHEROID["WGS 84",' \
    '6378137,298.257223563]],PRIMEM["Greenwich",0],UNIT["degree",0.0174532925199433]],' \
    'PROJECTION["Transverse_Mercator"],PARAMETER["latitude_of_origin",0],' \
    'PARAMETER["central_meridian",-3],PARAMETER["scale_factor",0.9996],' \
    'PARAMETER["false_easting",500000],PARAMETER["false_northing",0],UNIT["metre",1],' \
    'AUTHORITY["EPSG","32630"]]'


def labelled_scene(rows=24, columns=30, bands=6):
    """The synthetic scene as a georeferenced DataArray with band metadata,
    built with xarray and rioxarray alone, as a user would."""
    cube, truth = make_scene(rows, columns, bands)
    transform = Affine(30.0, 0.0, 440000.0, 0.0, -30.0, 4470000.0)
    scene = xr.DataArray(
        cube, dims=("y", "x", "band"),
        coords={"x": 440015.0 + 30.0 * np.arange(columns),
                "y": 4469985.0 - 30.0 * np.arange(rows),
                "band": ("band", np.linspace(450.5, 900.0, bands), {"units": "Nanometers"})},
        attrs={"fwhm": [10.0 + b for b in range(bands)],
               "bad_bands": [1] * (bands - 1) + [0], "nodata": -9999.0})
    scene = scene.rio.write_crs(WKT_UTM).rio.write_transform(transform)
    gt = xr.DataArray(truth, dims=("y", "x"), coords={"x": scene.x, "y": scene.y},
                      attrs={"class_names": ["unlabelled", "water", "soil", "grass", "road"],
                             "colour_table": [[0, 0, 0], [0, 0, 255], [150, 90, 30],
                                              [0, 200, 0], [128, 128, 128]]})
    return scene, gt.rio.write_crs(WKT_UTM).rio.write_transform(transform)


def assert_same_metadata(a, b):
    assert a.dims == b.dims
    assert a.rio.crs == b.rio.crs and a.rio.crs is not None
    assert a.rio.transform() == b.rio.transform()
    for name in ("x", "y") + (("band",) if "band" in a.dims else ()):
        np.testing.assert_array_equal(a[name].values, b[name].values)
    if "band" in a.dims:
        assert a["band"].attrs.get("units") == b["band"].attrs.get("units")
    assert a.attrs.keys() == b.attrs.keys()
    for key in a.attrs:
        x, y = np.asarray(a.attrs[key]), np.asarray(b.attrs[key])
        if key == "colour_table":  # a GeoTIFF holds all 256 entries of an 8-bit map
            x, y = x[:min(len(x), len(y))], y[:min(len(x), len(y))]
        np.testing.assert_array_equal(x, y)


@pytest.mark.parametrize("file", ["scene.tif", "scene.img"])
def test_open_denoise_save_open_keeps_georeferencing_wavelengths_and_attrs(tmp_path, file):
    scene, _ = labelled_scene()
    quindor.save(tmp_path / file, scene)
    opened = quindor.open(tmp_path / file)
    assert_same_metadata(opened, scene)
    assert opened["band"].attrs["units"] == "Nanometers"
    denoised = quindor.denoise(opened, quiet=True)
    assert isinstance(denoised, xr.DataArray)
    assert_same_metadata(denoised, opened)
    quindor.save(tmp_path / ("denoised." + file.split(".")[1]), denoised)
    back = quindor.open(tmp_path / ("denoised." + file.split(".")[1]))
    assert_same_metadata(back, scene)
    assert same_bits(back.values, quindor.denoise(scene.values, quiet=True))


def test_a_map_keeps_class_names_and_colour_table_and_a_cube_step_drops_the_band(tmp_path):
    scene, gt = labelled_scene()
    quindor.save(tmp_path / "gt.tif", gt)
    opened = quindor.open(tmp_path / "gt.tif")
    assert opened.dtype == np.uint32 and opened.dims == ("y", "x")
    assert_same_metadata(opened, gt)
    segmentation, gradient = quindor.watershed(scene, quiet=True)
    assert segmentation.dims == ("y", "x") and gradient.dims == ("y", "x")
    assert segmentation.rio.transform() == scene.rio.transform()
    assert "fwhm" not in segmentation.attrs and "bad_bands" not in segmentation.attrs
    smoothed = quindor.smooth(opened, quiet=True)
    assert_same_metadata(smoothed, opened)
    assert same_bits(smoothed.values, quindor.smooth(gt.values, quiet=True))


def test_profile_names_its_bands_by_component_and_element():
    scene, _ = labelled_scene()
    p = quindor.profile(scene, components=2, openings=2, quiet=True)
    names = list(p["band"].values[6:])
    assert names == ["PC1 closing 2", "PC1 closing 1", "PC1", "PC1 opening 1", "PC1 opening 2",
                     "PC2 closing 2", "PC2 closing 1", "PC2", "PC2 opening 1", "PC2 opening 2"]
    np.testing.assert_array_equal(p["wavelength"].values[:6], scene["band"].values)
    assert np.isnan(p["wavelength"].values[6:]).all()
    assert len(p.attrs["fwhm"]) == len(p.attrs["bad_bands"]) == 16
    assert p.rio.crs == scene.rio.crs
    assert same_bits(p.values, quindor.profile(scene.values, components=2, openings=2,
                                               quiet=True))


def test_threshold_is_in_the_cube_units():
    cube, _ = make_scene()
    for t in (50.0, 7.25, None):
        reflectance = quindor.denoise(cube / 1e4, threshold=None if t is None else t / 1e4,
                                      quiet=True)
        np.testing.assert_allclose(reflectance * 1e4, quindor.denoise(cube, threshold=t,
                                                                      quiet=True),
                                   rtol=1e-12, atol=0)
    # The default is the noise level of the scene (its noise is 4): it removes
    # noise without moving the means of the flat materials.
    noisy = quindor.denoise(cube / 1e4, quiet=True)
    assert np.abs(noisy - cube / 1e4).mean() < 4e-4
    assert np.std(np.diff(noisy, axis=1)) < np.std(np.diff(cube / 1e4, axis=1))


@pytest.mark.parametrize("call, text", [
    (lambda c, m, q: quindor.profile(c, components=500, openings=1, quiet=q),
     'components): "500" is not a whole number from 1 to 6; the plug-in will use 6'),
    (lambda c, m, q: quindor.smooth(m, neighbours=5, quiet=q),
     'neighbours): "5" is not 4 or 8; the plug-in will use 8'),
    (lambda c, m, q: quindor.denoise(c, stages=9, quiet=q),
     'stages): "9" is not a whole number from 1 to 4; the plug-in will use 4'),
])
def test_values_brought_into_range_give_a_quindor_warning(call, text, capfd):
    cube, truth = make_scene()
    for quiet in (False, True):
        with pytest.warns(quindor.QuindorWarning, match=re.escape(text)) as caught:
            call(cube, truth, quiet)
        assert caught[0].filename == __file__  # points at the caller's line
        console = capfd.readouterr().err
        assert ("warning:" in console) != quiet  # quiet silences the console line only


def test_defaults_narrowed_on_a_small_scene_give_no_warning():
    with warnings.catch_warnings():
        warnings.simplefilter("error", quindor.QuindorWarning)
        quindor.denoise(np.ones((4, 3, 2)), quiet=True)  # 2 stages on a 3-pixel side


def test_classify_result_shows_its_report_and_maps_keep_the_coordinates(capsys, tmp_path):
    scene, gt = labelled_scene()
    res = quindor.classify(scene, gt, train=0.2, seed=2, out=tmp_path / "run", map_format="tif")
    written = quindor.open(tmp_path / "run" / "smoothing.tif")
    assert written.rio.crs == scene.rio.crs and written.rio.transform() == scene.rio.transform()
    assert written.attrs["class_names"] == gt.attrs["class_names"]
    assert same_bits(written.values, res.maps["smoothing"].values)
    page = res._repr_html_()
    assert page.count("<img") == len(res.maps) >= 4
    assert "Confusion" in page and "kappa" in page
    for labels in res.maps.values():
        assert labels.dims == ("y", "x") and labels.rio.crs == scene.rio.crs
        assert labels.attrs["class_names"] == gt.attrs["class_names"]
    # The DataArray's last band is marked bad and goes before the stages.
    plain = quindor.classify(scene.values[:, :, :-1], gt.values, train=0.2, seed=2, quiet=True)
    for name, labels in plain.maps.items():
        assert same_bits(res.maps[name].values, labels)
    # The ground truth's class names name the classes of the run (index 0,
    # the unlabelled pixels, left out); a bare array has none.
    assert res.class_names == {1: "water", 2: "soil", 3: "grass", 4: "road"}
    assert plain.class_names == {}
    assert "<td>1 water</td>" in page and "<td>1 water</td>" not in plain._repr_html_()
    err = capsys.readouterr().err
    assert "quindor classify" in err and "stage" in err  # the progress bar
    quindor.classify(scene, gt, train=0.2, seed=2, quiet=True)
    assert capsys.readouterr() == ("", "")


def test_a_chunked_dataarray_runs_on_dask_with_the_in_memory_bits(tmp_path, capsys):
    pytest.importorskip("dask")
    scene, gt = labelled_scene(rows=40, columns=36, bands=8)
    quindor.save(tmp_path / "scene.img", scene)
    lazy = quindor.open(tmp_path / "scene.img", chunks={"y": 10})
    whole = quindor.open(tmp_path / "scene.img")
    assert type(lazy.data).__module__.startswith("dask")
    assert_same_metadata(lazy, whole)
    with pytest.warns(quindor.QuindorWarning, match="components"):
        quindor.profile(lazy, components=9)  # lazy: warned before anything runs
    denoised = quindor.denoise(lazy, threshold=3.5)
    assert type(denoised.data).__module__.startswith("dask")
    quindor.save(tmp_path / "denoised.img", denoised, quiet=True)
    back = quindor.open(tmp_path / "denoised.img")
    assert_same_metadata(back, whole)
    capsys.readouterr()
    quindor.save(tmp_path / "again.hdr", denoised)
    assert_same_metadata(quindor.open(tmp_path / "again.img"), whole)
    assert "quindor save" in capsys.readouterr().err  # a bar over the tasks
    assert same_bits(back.values, quindor.denoise(whole.values, threshold=3.5, quiet=True))
    options = dict(train=0.2, seed=4, quiet=True)
    chunked = quindor.classify(lazy, gt, **options)
    in_memory = quindor.classify(whole, gt, **options)
    assert chunked.maps.keys() == in_memory.maps.keys()
    for name in in_memory.maps:
        assert same_bits(chunked.maps[name].values, in_memory.maps[name].values), name
    assert chunked.accuracy["smoothing"]["oa"] == in_memory.accuracy["smoothing"]["oa"]
    assert chunked.class_names == in_memory.class_names == {1: "water", 2: "soil", 3: "grass",
                                                            4: "road"}


def test_nodata_pixels_and_bad_bands_from_a_dataarray_or_keywords(tmp_path):
    """A DataArray's nodata and bad_bands act as the ENVI header's do on the
    command line; nodata= does it for a plain array; the Dask path gives the
    same maps and segmentation bit for bit."""
    scene, gt = labelled_scene()
    values = scene.values.copy()
    values[:3, :, :] = -9999.0           # three rows, every band
    values[10, 12, 4] = -9999.0          # one sample of one pixel
    nodata = np.zeros(gt.shape, bool)
    nodata[:3, :] = True
    nodata[10, 12] = True
    options = dict(train=0.2, seed=2, quiet=True, steps="baseline,denoise,svm,watershed,vote")
    res = quindor.classify(scene.copy(data=values), gt, **options)
    assert res.parameters["nodata"] == {"value": -9999, "from": "the cube's metadata",
                                        "pixels": int(nodata.sum())}
    assert res.parameters["bands"] == {"loaded": 6, "dropped": [5], "keep_bad_bands": False}
    assert res.training_pixels + res.test_pixels == int((gt.values > 0)[~nodata].sum())
    for name, labels in res.maps.items():
        assert np.array_equal(labels.values == 0, nodata), name
    plain = quindor.classify(values[:, :, :-1], gt.values, nodata=-9999, **options)
    for name, labels in plain.maps.items():
        assert same_bits(res.maps[name].values, labels), name
    kept = quindor.classify(values, gt.values, nodata=-9999, keep_bad_bands=True, **options)
    assert kept.accuracy["baseline"]["svm"]["features"] == 6
    assert res.accuracy["baseline"]["svm"]["features"] == 5
    every = quindor.classify(values, gt.values, nodata="none", **options)
    assert every.parameters["nodata"]["pixels"] == 0 and (every.maps["svm"] > 0).all()
    # A GeoTIFF's band nodata and an ENVI header's data ignore value, read back.
    for name in ("holes.tif", "holes.img"):
        quindor.save(tmp_path / name, scene.copy(data=values))
        back = quindor.classify(quindor.open(tmp_path / name), gt, **options)
        assert back.parameters["nodata"]["pixels"] == int(nodata.sum()), name
        for stage, labels in back.maps.items():
            assert same_bits(res.maps[stage].values, labels.values), (name, stage)
    pytest.importorskip("dask")
    spread = quindor.classify(quindor.open(tmp_path / "holes.img", chunks={"y": 8}), gt,
                              **options)
    assert spread.parameters["nodata"] == res.parameters["nodata"]
    assert spread.parameters["bands"] == res.parameters["bands"]
    for stage, labels in res.maps.items():
        assert same_bits(spread.maps[stage].values, labels.values), stage
    assert same_bits(spread.segmentation.values, res.segmentation.values)


def test_numpy_stays_numpy_and_import_needs_no_xarray():
    cube, truth = make_scene()
    assert type(quindor.denoise(cube, quiet=True)) is np.ndarray
    assert type(quindor.watershed(cube, quiet=True)[0]) is np.ndarray
    done = subprocess.run([sys.executable, "-c",
                           "import sys, quindor; print('xarray' in sys.modules)"],
                          capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "False"


def test_the_readme_example_runs_as_written(program):
    # The first example of "From Python", on the demo scene, in its folder.
    program("demo", "--out", "demo-output")
    readme = os.path.join(os.path.dirname(__file__), "..", "..", "README.md")
    with open(readme, encoding="utf-8") as f:
        section = f.read().split("## From Python", 1)[1]
    code = re.search(r"```python\n(.*?)```", section, re.S).group(1)
    tree = ast.parse(code)
    last = ast.Expression(tree.body.pop().value)
    names = {}
    os.chdir(program.folder)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quindor.QuindorWarning)
        exec(compile(tree, "README.md", "exec"), names)
        assert eval(compile(last, "README.md", "eval"), names) is True
    assert names["scene"].rio.crs.to_epsg() == 32630
