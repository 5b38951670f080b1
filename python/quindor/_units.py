"""The denoising threshold in the cube's units, and warnings for values a
plug-in brings into its range.

The plug-in reads its threshold from a 4-character field and truncates
wavelet magnitudes to whole numbers, so a threshold fits only one value
range.  As ``quindor classify`` does, the cube is multiplied by the power of
ten that makes the threshold a four-digit whole number, denoised, and divided
back; the host's own `choose_denoise_scaling` picks the power, so every path
(in memory, Dask, xarray) hands the plug-in the same field.
"""

import math
import sys
import warnings

from . import _quindor


class QuindorWarning(UserWarning):
    """A value that a plug-in will not take as given.

    The plug-ins never refuse a value: they bring it into their range.  The
    warning's text names the plug-in, the field, the value given and the
    value the plug-in will use; the call goes on with that value.  Filter it
    with ``warnings.simplefilter("error", quindor.QuindorWarning)`` to stop
    such a call instead.

    Attributes
    ----------
    args : tuple
        The message, as for every warning.
    """


def _caller_level():
    """The stack level of the first frame outside this package, so a
    warning points at the caller's line."""
    level, frame = 1, sys._getframe(1)
    while frame is not None and frame.f_globals.get("__name__", "").startswith("quindor"):
        frame = frame.f_back
        level += 1
    return level


def warn_fields(plugin, values, rows, columns, bands, given=None):
    """A QuindorWarning for every value `plugin` will bring into its range
    on a scene of this size, from the host's table of the plug-ins' fields;
    `given` (one flag per value) leaves out the defaults."""
    for field, name, text, allowed, uses in _quindor.field_readings(
            plugin, [str(v) for v in values], int(columns), int(rows), int(bands)):
        if given is not None and not (field < len(given) and given[field]):
            continue
        warnings.warn(f'{plugin} field {field} ({name}): "{text}" is not {allowed}; '
                      f"the plug-in will use {uses}", QuindorWarning, stacklevel=_caller_level())


def threshold_scaling(threshold, estimate):
    """The scaling for `threshold` in the cube's units, or for the noise
    estimate (`estimate()`, called only then) when it is None: a dict with
    ``threshold`` (as used), ``scale`` and ``field`` (the plug-in's text),
    plus ``estimated`` and ``noise_estimate``."""
    estimated = threshold is None
    if estimated:
        value = float(estimate())
    else:
        try:
            value = float(threshold)
        except (TypeError, ValueError):
            raise ValueError(f"threshold must be a number, not {threshold!r}") from None
        if not math.isfinite(value) or value < 0:
            raise ValueError(f"threshold must be a number from 0 up, not {threshold!r}")
    scaling = dict(_quindor.denoise_scaling(value))
    scaling.update(estimated=estimated, noise_estimate=value if estimated else None)
    return scaling


def chain_denoise(chain, cube, stages, threshold):
    """The Dask chain's denoising of `cube` with `threshold` in its units
    (by default its noise estimate, one pass over the blocks), scaled as the
    single process scales it."""
    scaling = threshold_scaling(threshold, lambda: chain.noise_estimate(cube))
    return chain.denoise(cube, stages, scaling["field"], scale=scaling["scale"])
