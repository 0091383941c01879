"""Checkpoints as NumPy .npz archives: arrays only, never pickled objects."""

import os
import tempfile
import zipfile

import numpy as np

from zavra_core import Tensor

from .nn.parameter import Parameter

__all__ = ["save", "load"]

_SEP = "/"


def _as_array(key, value):
    if isinstance(value, Parameter):
        return value.data
    if isinstance(value, Tensor):
        array = value.to_numpy()
        # bfloat16 has no portable .npz form; widening to float32 is exact.
        return array.astype(np.float32) if array.dtype.kind == "V" or array.dtype.name == "bfloat16" else array
    array = np.asarray(value)
    if array.dtype.kind not in "biufc":
        raise TypeError(f"zavra.save: '{key}' is a {type(value).__name__} of dtype {array.dtype}; "
                        f"only numbers and numeric arrays can be saved")
    return array


def _flatten(prefix, obj, out):
    items = obj.items() if isinstance(obj, dict) else enumerate(obj)
    for key, value in items:
        key = str(key)
        if not key or _SEP in key:
            raise ValueError(f"zavra.save: key {key!r} must be non-empty and must not contain '{_SEP}'")
        name = prefix + key
        if isinstance(value, dict) or (isinstance(value, (list, tuple)) and any(isinstance(v, dict) for v in value)):
            _flatten(name + _SEP, value, out)
        else:
            out[name] = _as_array(name, value)


def save(path, params):
    """Writes `params` to `path` as an uncompressed .npz archive (the name is used as given).

    `params` is a list of Parameters (keyed by their names, or their positions when
    unnamed) or a dict of Parameters, Tensors, arrays and numbers; nested dicts (such as
    an optimizer's ``state_dict()``) are stored under "outer/inner" keys and ``load``
    nests them again. The file is replaced atomically: a failed save leaves any
    previous checkpoint intact.
    """
    if isinstance(params, Parameter):
        params = [params]
    if isinstance(params, (list, tuple)):
        named = {}
        for index, p in enumerate(params):
            if not isinstance(p, Parameter):
                raise TypeError(f"zavra.save: expected Parameters in the list, got {type(p).__name__}")
            key = p.name if p.name is not None else str(index)
            if key in named:
                raise ValueError(f"zavra.save: two parameters are named {key!r}")
            named[key] = p
        params = named
    if not isinstance(params, dict):
        raise TypeError(f"zavra.save: expected a list of Parameters or a dict, got {type(params).__name__}")
    flat = {}
    _flatten("", params, flat)

    path = os.fspath(path)
    directory = os.path.dirname(os.path.abspath(path))
    fd, tmp = tempfile.mkstemp(prefix=".zavra-", suffix=".npz.tmp", dir=directory)
    try:
        with os.fdopen(fd, "wb") as f:
            # What np.savez writes, without its keyword arguments (a key named "file" would clash).
            with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
                for key, array in flat.items():
                    with archive.open(key + ".npy", "w", force_zip64=True) as member:
                        np.lib.format.write_array(member, np.asanyarray(array), allow_pickle=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise


def load(path):
    """Reads a checkpoint written by ``save``: a dict of name -> NumPy array, nested again
    where ``save`` was given nested dicts. Pickled data is refused."""
    with open(path, "rb") as f:
        try:
            archive = np.load(f, allow_pickle=False)
            if not isinstance(archive, np.lib.npyio.NpzFile):
                raise ValueError("it holds a single array, not an .npz archive")
            with archive:
                flat = {key: archive[key] for key in archive.files}
            for key, value in flat.items():
                # NpzFile hands back the raw bytes of a member that is not an .npy array.
                if not isinstance(value, np.ndarray) or value.dtype.kind not in "biufc":
                    raise ValueError(f"member {key!r} is not a numeric array")
        except (ValueError, EOFError, OSError, KeyError, zipfile.BadZipFile, UnicodeDecodeError) as error:
            raise ValueError(f"zavra.load: {os.fspath(path)!s} is not a readable .npz checkpoint ({error})") from error
    result = {}
    for key, array in flat.items():
        *outer, last = key.split(_SEP)
        node = result
        for part in outer:
            node = node.setdefault(part, {})
            if not isinstance(node, dict):
                raise ValueError(f"zavra.load: key {key!r} clashes with an array of the same name")
        if last in node:
            raise ValueError(f"zavra.load: key {key!r} clashes with a group of the same name")
        node[last] = array
    return result
