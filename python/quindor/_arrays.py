"""Telling a labelled array from a plain one, and its samples in the order
the plug-ins take, without importing xarray: a program that never made a
DataArray never loads it.
"""

import sys

import numpy as np


def labelled(value):
    """True for an xarray.DataArray."""
    xarray = sys.modules.get("xarray")
    return xarray is not None and isinstance(value, xarray.DataArray)


def ordered(array):
    """A DataArray with dims ("y", "x"[, "band"]) in that order."""
    if array.ndim == 3 and set(array.dims) == {"y", "x", "band"}:
        return array.transpose("y", "x", "band")
    if array.ndim == 2 and set(array.dims) == {"y", "x"}:
        return array.transpose("y", "x")
    return array


def values_of(array):
    """The samples of a DataArray in (rows, columns[, bands]) order (read
    whole); anything else as it is."""
    if labelled(array):
        return np.asarray(ordered(array).values)
    return array
