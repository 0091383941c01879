"""Checkpoints as NumPy .npz archives: arrays only, never pickled objects."""

import math
import operator
import os
import secrets
import stat
import zipfile

import numpy as np

from zavra_core import Tensor

from .nn.parameter import Parameter

__all__ = ["save", "load", "load_into"]

_SEP = "/"
# NumPy's own bound on an .npy header; a longer one is refused before it is parsed.
_MAX_HEADER = 10000
# Array data are read in pieces of NumPy's own buffer size: no second copy of a large
# array is ever held, and each piece is still in cache when it is copied into place.
_CHUNK = 1 << 18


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


def _named(params, caller):
    """A list of Parameters keyed by name (position when unnamed), as save keys them."""
    named = {}
    for index, p in enumerate(params):
        if not isinstance(p, Parameter):
            raise TypeError(f"zavra.{caller}: expected Parameters in the list, got {type(p).__name__}")
        key = p.name if p.name is not None else str(index)
        if key in named:
            raise ValueError(f"zavra.{caller}: two parameters are named {key!r}")
        named[key] = p
    return named


def _create_beside(target):
    """A new, empty temporary file in the target's directory: (fd, path). Created with
    mode 0666 so that the kernel applies the umask, as for any new file."""
    directory = os.path.dirname(target)
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    while True:
        tmp = os.path.join(directory, f".zavra-{secrets.token_hex(6)}.npz.tmp")
        try:
            return os.open(tmp, flags, 0o666), tmp
        except FileExistsError:
            continue


def _sync_directory(directory):
    # Makes the rename itself durable; where directories cannot be synced the file
    # already is, so a failure here is not one of the save.
    try:
        fd = os.open(directory, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def save(path, params):
    """Writes `params` to `path` as an uncompressed .npz archive (the name is used as given).

    `params` is a list of Parameters (keyed by their names, or their positions when
    unnamed) or a dict of Parameters, Tensors, arrays and numbers; nested dicts (such as
    an optimizer's ``state_dict()``) are stored under "outer/inner" keys and ``load``
    nests them again. The file is replaced atomically: a failed or interrupted save
    leaves any previous checkpoint intact and no temporary file behind. A file that
    already exists keeps its permissions, a new one gets the usual ones (0666 less the
    umask), and a symbolic link is followed: its target is replaced, the link stays.

    >>> import os, tempfile
    >>> from zavra.nn import Parameter
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = os.path.join(folder.name, "model.npz")
    >>> zavra.save(path, [Parameter(np.ones(3), name="w")])
    >>> zavra.load(path)["w"].tolist()
    [1.0, 1.0, 1.0]
    >>> folder.cleanup()
    """
    if isinstance(params, Parameter):
        params = [params]
    if isinstance(params, (list, tuple)):
        params = _named(params, "save")
    if not isinstance(params, dict):
        raise TypeError(f"zavra.save: expected a list of Parameters or a dict, got {type(params).__name__}")
    flat = {}
    _flatten("", params, flat)

    # Through a symbolic link to the file it names: replacing the link itself would
    # leave its old target stale and turn the link into a plain file.
    target = os.path.realpath(os.fspath(path))
    try:
        mode = stat.S_IMODE(os.stat(target).st_mode)
    except FileNotFoundError:
        mode = None
    fd, tmp = _create_beside(target)
    try:
        with os.fdopen(fd, "wb") as f:
            if mode is not None:
                os.fchmod(f.fileno(), mode)
            # What np.savez writes, without its keyword arguments (a key named "file" would clash).
            with zipfile.ZipFile(f, "w", zipfile.ZIP_STORED, allowZip64=True) as archive:
                for key, array in flat.items():
                    with archive.open(key + ".npy", "w", force_zip64=True) as member:
                        np.lib.format.write_array(member, np.asanyarray(array), allow_pickle=False)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, target)
    except BaseException:
        try:
            os.unlink(tmp)
        except OSError:
            pass
        raise
    _sync_directory(os.path.dirname(target))


class _TooLarge(Exception):
    pass


def _read_member(archive, info, key):
    """The array stored in `info`, its declared size checked against the member's before
    anything is allocated."""
    with archive.open(info) as member:
        version = np.lib.format.read_magic(member)
        if version == (1, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_1_0(member, max_header_size=_MAX_HEADER)
        elif version == (2, 0):
            shape, fortran, dtype = np.lib.format.read_array_header_2_0(member, max_header_size=_MAX_HEADER)
        else:
            raise ValueError(f"member {key!r} has .npy format version {version[0]}.{version[1]}, not 1.0 or 2.0")
        if dtype.kind not in "biufc":
            raise ValueError(f"member {key!r} holds {dtype} values, not numbers")
        count = math.prod(shape)
        nbytes = count * dtype.itemsize
        stored = info.file_size - member.tell()
        if nbytes != stored:
            raise ValueError(f"member {key!r} declares a {dtype} array of shape {list(shape)} ({nbytes} bytes) "
                             f"but stores {stored} bytes of data")
        array = np.empty(count, dtype)
        raw = memoryview(array.view(np.uint8))
        done = 0
        while done < nbytes:
            got = member.readinto(raw[done:done + _CHUNK])
            if not got:
                raise ValueError(f"member {key!r} ends after {done} of its {nbytes} bytes")
            done += got
    return array.reshape(shape[::-1]).transpose() if fortran else array.reshape(shape)


def _listed_members(file):
    """The member count of the archive's end record, None where zipfile cannot tell it."""
    end_record = getattr(zipfile, "_EndRecData", None)
    record = end_record(file) if end_record is not None else None
    return None if record is None else record[getattr(zipfile, "_ECD_ENTRIES_TOTAL", 4)]


def _read_archive(file, limit):
    with zipfile.ZipFile(file) as archive:
        infos = archive.infolist()
        keys, declared = [], 0
        for info in infos:
            name = info.filename
            if not name.endswith(".npy"):
                raise ValueError(f"member {name!r} is not an .npy array")
            keys.append(name[:-4])
            declared += info.file_size
        if len(set(keys)) != len(keys):
            raise ValueError("a member name appears twice")
        # zipfile reads the directory up to its declared size: an entry that claims a long
        # comment swallows the entries after it, which would vanish without a word.
        listed = _listed_members(file)
        if listed is not None and listed != len(infos):
            raise ValueError(f"the archive lists {listed} members, its directory holds {len(infos)}")
        # Declared sizes bound what the members yield (zipfile reads no further), so this
        # bounds the whole read, however far compressed members would expand.
        if declared > limit:
            raise _TooLarge(declared)
        return {key: _read_member(archive, info, key) for key, info in zip(keys, infos)}


def _load_flat(path, max_bytes, caller):
    if max_bytes is not None:
        if isinstance(max_bytes, bool):
            raise TypeError(f"zavra.{caller}: max_bytes must be an integer or None, got bool")
        try:
            max_bytes = operator.index(max_bytes)
        except TypeError:
            raise TypeError(f"zavra.{caller}: max_bytes must be an integer or None, "
                            f"got {type(max_bytes).__name__}") from None
        if max_bytes < 0:
            raise ValueError(f"zavra.{caller}: max_bytes must not be negative, got {max_bytes}")
    with open(path, "rb") as f:
        size = os.fstat(f.fileno()).st_size
        limit = size if max_bytes is None else max_bytes
        try:
            return _read_archive(f, limit)
        except _TooLarge as error:
            declared = error.args[0]
            if max_bytes is None:
                raise ValueError(
                    f"zavra.{caller}: {os.fspath(path)!s} declares {declared} bytes of arrays, more than the "
                    f"file's own {size} bytes, the default limit (save stores arrays uncompressed); "
                    f"a compressed archive needs an explicit larger max_bytes"
                ) from None
            raise ValueError(f"zavra.{caller}: {os.fspath(path)!s} declares {declared} bytes of arrays, "
                             f"more than max_bytes={max_bytes}") from None
        except MemoryError:
            raise  # sizes were checked against the limit: this is the machine's, not the file's
        except Exception as error:
            # Whatever a damaged archive trips in zipfile, zlib or the .npy header parser
            # (BadZipFile, EOFError, struct.error, tokenize errors, NotImplementedError for
            # an unknown compression, ...) is a malformed file to the caller.
            raise ValueError(f"zavra.{caller}: {os.fspath(path)!s} is not a readable .npz checkpoint "
                             f"({type(error).__name__}: {error})") from error


def load(path, max_bytes=None):
    """Reads a checkpoint written by ``save``: a dict of name -> NumPy array, nested again
    where ``save`` was given nested dicts. Pickled data is refused.

    A file that is not such an archive raises ``ValueError`` (whatever is wrong with it);
    each array's declared shape is checked against the bytes stored for it before it is
    allocated. At most `max_bytes` bytes of arrays are read, by default no more than the
    file's own size (``save`` stores arrays uncompressed): a compressed archive, such as
    one of ``np.savez_compressed``, needs an explicit larger `max_bytes`.

    >>> import os, tempfile
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = os.path.join(folder.name, "state.npz")
    >>> zavra.save(path, {"step": 3, "opt": {"lr": 0.5}})
    >>> state = zavra.load(path)
    >>> int(state["step"]), float(state["opt"]["lr"])
    (3, 0.5)
    >>> folder.cleanup()
    """
    flat = _load_flat(path, max_bytes, "load")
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


def load_into(params, path, *, strict=True, max_bytes=None):
    """Restores Parameters from a checkpoint of ``save``; returns the list of keys loaded.

    `params` is a list of Parameters, keyed by their names (positions when unnamed) as
    ``save`` keys them, or a dict of key -> Parameter; a key may name a nested entry as
    "outer/inner". Every saved array must have exactly its Parameter's shape (nothing is
    broadcast) and hold real numbers; with `strict`, every Parameter must find its array
    and every array its Parameter. Nothing is written unless every check passes: a
    ``ValueError`` (naming the key, and both shapes for a mismatch) leaves all weights as
    they were. Weights are copied into each ``p.data`` in place, as float32. `max_bytes`
    is ``load``'s.

    >>> import os, tempfile
    >>> from zavra.nn import Parameter
    >>> folder = tempfile.TemporaryDirectory()
    >>> path = os.path.join(folder.name, "model.npz")
    >>> zavra.save(path, [Parameter(np.ones((2, 3)), name="w"), Parameter([0.5, 0.5], name="b")])
    >>> w, b = Parameter(np.zeros((2, 3)), name="w"), Parameter(np.zeros(2), name="b")
    >>> zavra.load_into([w, b], path)
    ['w', 'b']
    >>> w.data.tolist(), b.data.tolist()
    ([[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]], [0.5, 0.5])
    >>> zavra.load_into({"w": Parameter(np.zeros(3))}, path, strict=False)
    Traceback (most recent call last):
        ...
    ValueError: zavra.load_into: 'w' has shape [2, 3] in the checkpoint, but its Parameter has shape [3]
    >>> folder.cleanup()
    """
    if isinstance(params, Parameter):
        params = [params]
    if isinstance(params, dict):
        for key, p in params.items():
            if not isinstance(p, Parameter):
                raise TypeError(f"zavra.load_into: params[{key!r}] is a {type(p).__name__}, not a Parameter")
        targets = {str(key): p for key, p in params.items()}
    elif isinstance(params, (str, bytes)) or not hasattr(params, "__iter__"):
        raise TypeError(f"zavra.load_into: expected Parameters or a dict of them, got {type(params).__name__}")
    else:
        targets = _named(params, "load_into")
    flat = _load_flat(path, max_bytes, "load_into")
    if strict:
        missing = [key for key in targets if key not in flat]
        unexpected = [key for key in flat if key not in targets]
        if missing or unexpected:
            parts = []
            if missing:
                parts.append(f"no array for {missing}")
            if unexpected:
                parts.append(f"no Parameter for {unexpected}")
            raise ValueError(f"zavra.load_into: {os.fspath(path)!s} does not match the parameters: "
                             f"{'; '.join(parts)} (strict=False skips them)")
    plan = []
    for key, p in targets.items():
        if key not in flat:
            continue
        array = flat[key]
        if array.dtype.kind not in "biuf":
            raise ValueError(f"zavra.load_into: '{key}' holds {array.dtype} values; a Parameter takes real numbers")
        if array.shape != p.shape:
            raise ValueError(f"zavra.load_into: '{key}' has shape {list(array.shape)} in the checkpoint, "
                             f"but its Parameter has shape {list(p.shape)}")
        plan.append((key, p, array))
    for _, p, array in plan:
        np.copyto(p.data, array, casting="unsafe")
    return [key for key, _, _ in plan]
