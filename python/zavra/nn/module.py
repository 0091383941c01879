"""Module, the base of layers and models, and the containers Sequential, ModuleList, ModuleDict.

A Module holds Parameters (float32 master weights) and sub-modules, registered by
attribute assignment, with PyTorch's names for everything: ``named_parameters()``,
``state_dict()`` keys such as ``layers.0.weight``, ``train()``/``eval()``, ``load_state_dict``
reporting missing and unexpected keys as PyTorch does.

What differs from PyTorch follows from the Parameter model: in ``forward`` a layer computes
with ``self.param_tensor(p)``, a tensor handed out by the Parameter for this call (of the
module's element type, ``to(dtype)``), whose gradient the optimizer's ``step()`` collects.
See ``Module.param_tensor`` and ``zavra.optim.Optimizer.step`` for the order of a step.
"""

import itertools
import operator
import threading
from collections import OrderedDict, namedtuple

import numpy as np

import zavra_core as _core
from zavra_core import Tensor

from .parameter import Parameter

__all__ = ["Module", "Sequential", "ModuleList", "ModuleDict", "StateDictError"]


class StateDictError(RuntimeError, ValueError):
    """A state dict that does not fit the module: PyTorch raises RuntimeError for it, and it is
    bad input (ValueError); catching either works."""


class _IncompatibleKeys(namedtuple("_IncompatibleKeys", ["missing_keys", "unexpected_keys"])):
    __slots__ = ()

    def __repr__(self):
        if not self.missing_keys and not self.unexpected_keys:
            return "<All keys matched successfully>"
        return super().__repr__()

    __str__ = __repr__


# --- the hand-outs of this thread's step ---------------------------------------------
# Parameters handed out through Modules on this thread since its tape was last cleared:
# the optimizer's step() collects their gradients too before it clears the tape, so a
# second optimizer (or a layer no optimizer holds) loses nothing to the clearing.
_step_local = threading.local()


def _note_hand_out(p):
    handed = getattr(_step_local, "params", None)
    if handed is None:
        handed = _step_local.params = {}
    handed[id(p)] = p


def _handed_out_params():
    """The Parameters handed out through Modules on this thread since the tape was cleared;
    forgets them."""
    handed = getattr(_step_local, "params", None)
    if not handed:
        return ()
    _step_local.params = {}
    return handed.values()


def _zero_grad(params, set_to_none=True):
    """Clears the gradients of `params` for a new step, keeping what the step to come needs.

    ``grad`` becomes None (zeros with `set_to_none=False`), and gradients already computed
    but not yet collected (a backward() since the last step) are dropped. Tensors handed out
    whose backward() has not run yet stay remembered: in PyTorch's loop
    ``loss = f(model(x)); opt.zero_grad(); loss.backward(); opt.step()`` the forward comes
    before zero_grad(), and its gradients must still reach the step.
    """
    for p in params:
        local = p._local
        handed = getattr(local, "tensors", None)
        if handed:
            # A tensor with a gradient took part in a backward() before this zero_grad().
            local.tensors = [t for t in handed if t.grad() is None]
        if set_to_none or p.grad is None:
            p.grad = None
        else:
            p.grad.fill(0.0)


def _dtype_name(dtype):
    """The element type a module hands its Parameters out as: "f32", "f16" or "bf16"."""
    try:
        name = Tensor(np.zeros(0, np.float32), dtype=dtype).dtype
    except (TypeError, ValueError) as error:
        raise ValueError(f"dtype: {error}") from None
    if name not in ("f32", "f16", "bf16"):
        raise ValueError(f"dtype: a module computes in a float type (float32, float16, bfloat16), got {dtype!r}")
    return name


def _prefix_names(module, name):
    """Parameters named after their place in `module` get `name` (module's own) in front."""
    if module is not None:
        for path, p in module.named_parameters():
            if p.name == path:
                p.name = f"{name}.{path}"


def _insert(container, index, module):
    """list.insert for the modules of a Sequential or ModuleList, renumbering them."""
    if not isinstance(module, Module):
        raise TypeError(f"{type(module).__name__} is not a Module subclass")
    modules = list(container._modules.values())
    position = min(max(index + len(modules) if index < 0 else index, 0), len(modules))  # as list.insert
    modules.insert(position, module)
    _prefix_names(module, str(position))
    object.__setattr__(container, "_modules", OrderedDict((str(i), m) for i, m in enumerate(modules)))


def _addindent(text, spaces):
    lines = text.split("\n")
    if len(lines) == 1:
        return text
    return lines[0] + "\n" + "\n".join(" " * spaces + line for line in lines[1:])


class _RemovableHandle:
    _ids = itertools.count()

    def __init__(self, hooks):
        self._hooks = hooks
        self.id = next(self._ids)

    def remove(self):
        self._hooks.pop(self.id, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


class Module:
    """Base class of layers and models, as torch.nn.Module.

    Assigning a Parameter or a Module to an attribute registers it; ``parameters()``,
    ``named_parameters()``, ``children()``, ``modules()`` walk the tree in registration order,
    ``state_dict()`` maps PyTorch's dotted names to float32 NumPy copies of the weights and
    ``load_state_dict`` loads them back (checking shapes). A Parameter assigned without a name
    is named after its attribute, and gets its parent's name in front when its module is
    registered in another (``layers.0.weight``); the names are what ``zavra.save`` writes.

    ``forward`` computes with ``self.param_tensor(p)`` for each Parameter `p`;
    ``model(x)`` calls it. ``to("bf16")`` makes the whole tree compute in bfloat16 (mixed
    precision: the master weights and their update stay float32).

    >>> class Affine(nn.Module):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.scale = nn.Parameter(np.full(2, 2.0))
    ...     def forward(self, x):
    ...         return self.param_tensor(self.scale) * x
    >>> m = Affine()
    >>> m(Tensor([1.0, 3.0])).to_numpy()
    array([2., 6.], dtype=float32)
    >>> list(m.state_dict())
    ['scale']
    """

    def __init__(self):
        set_ = object.__setattr__
        set_(self, "training", True)
        set_(self, "_dtype", "f32")
        set_(self, "_requires_grad", True)
        set_(self, "_parameters", OrderedDict())
        set_(self, "_buffers", OrderedDict())
        set_(self, "_non_persistent_buffers", set())
        set_(self, "_modules", OrderedDict())
        set_(self, "_forward_pre_hooks", OrderedDict())
        set_(self, "_forward_hooks", OrderedDict())

    # --- computing ---------------------------------------------------------------------
    def forward(self, *args, **kwargs):
        raise NotImplementedError(f'Module [{type(self).__name__}] is missing the required "forward" function')

    def __call__(self, *args, **kwargs):
        if not (self._forward_pre_hooks or self._forward_hooks):
            return self.forward(*args, **kwargs)
        for hook in tuple(self._forward_pre_hooks.values()):
            result = hook(self, args)
            if result is not None:
                args = result if isinstance(result, tuple) else (result,)
        output = self.forward(*args, **kwargs)
        for hook in tuple(self._forward_hooks.values()):
            result = hook(self, args, output)
            if result is not None:
                output = result
        return output

    def param_tensor(self, param):
        """The tensor to compute with for Parameter `param` in this call of ``forward``.

        While recording (outside ``zavra.no_grad()``, and unless ``requires_grad_(False)``
        froze this module) it is a new leaf of the module's element type handed out by
        the Parameter, whose gradient ``optimizer.step()`` collects; otherwise plain data
        (nothing recorded, nothing to collect). Each call hands out a new tensor: a weight
        used twice in one forward gets the sum of both gradients.

        >>> lin = nn.Linear(2, 1)
        >>> lin.param_tensor(lin.weight).shape
        [1, 2]
        """
        if self._requires_grad:
            if _core.is_grad_enabled():
                _note_hand_out(param)
                return param.tensor(self._dtype)
            # Nothing records under no_grad: a hand-out nobody remembers is plain data there,
            # and its one-pass rounding is quicker than Tensor(data).
            return _core._hand_out(param.data, self._dtype)
        return Tensor(param.data, dtype=self._dtype)

    def _input(self, x):
        """`x` as a tensor this module can compute with: NumPy data (and tensors that are
        plain data) in the module's element type; a tensor that requires gradients as it is."""
        if isinstance(x, Tensor):
            if x.dtype == self._dtype or x.requires_grad or x.dtype == "bool":
                return x
            return Tensor(x.to_numpy(), dtype=self._dtype)
        return Tensor(x, dtype=self._dtype)

    # --- hooks -------------------------------------------------------------------------
    def register_forward_pre_hook(self, hook):
        """hook(module, args) runs before ``forward``; a value it returns replaces the args."""
        handle = _RemovableHandle(self._forward_pre_hooks)
        self._forward_pre_hooks[handle.id] = hook
        return handle

    def register_forward_hook(self, hook):
        """hook(module, args, output) runs after ``forward``; a value it returns replaces the output."""
        handle = _RemovableHandle(self._forward_hooks)
        self._forward_hooks[handle.id] = hook
        return handle

    # --- registration ------------------------------------------------------------------
    def _check_name(self, name, kind, table):
        if not isinstance(name, str):
            raise TypeError(f"{kind} name should be a string, got {type(name).__name__}")
        if not name:
            raise ValueError(f'{kind} name can\'t be empty string ""')
        if "." in name:
            raise ValueError(f'{kind} name can\'t contain ".", got {name!r}')
        if hasattr(self, name) and name not in table:
            raise ValueError(f"attribute '{name}' already exists")

    def register_parameter(self, name, param):
        """Adds Parameter `param` (or None) under `name`; a Parameter without a name takes it."""
        if "_parameters" not in self.__dict__:
            raise AttributeError("cannot assign parameter before Module.__init__() call")
        self._check_name(name, "parameter", self._parameters)
        if param is not None and not isinstance(param, Parameter):
            raise TypeError(f"cannot assign '{type(param).__name__}' object to parameter '{name}' "
                            f"(zavra.nn.Parameter or None required)")
        if param is not None and param.name is None:
            param.name = name
        self._parameters[name] = param

    def register_buffer(self, name, array, persistent=True):
        """Adds a NumPy array (or None) that is state but not trained (running statistics);
        persistent buffers are part of ``state_dict()``."""
        if "_buffers" not in self.__dict__:
            raise AttributeError("cannot assign buffer before Module.__init__() call")
        self._check_name(name, "buffer", self._buffers)
        self._buffers[name] = None if array is None else np.asarray(array)
        if persistent:
            self._non_persistent_buffers.discard(name)
        else:
            self._non_persistent_buffers.add(name)

    def add_module(self, name, module):
        """Adds sub-module `module` (or None) under `name`."""
        if "_modules" not in self.__dict__:
            raise AttributeError("cannot assign module before Module.__init__() call")
        if module is not None and not isinstance(module, Module):
            raise TypeError(f"{type(module).__name__} is not a Module subclass")
        self._check_name(name, "module", self._modules)
        _prefix_names(module, name)
        self._modules[name] = module

    register_module = add_module

    def __setattr__(self, name, value):
        d = self.__dict__
        params, buffers, modules = d.get("_parameters"), d.get("_buffers"), d.get("_modules")

        def forget(*tables):
            for table in tables:
                if table is not None:
                    table.pop(name, None)
            d.pop(name, None)

        if isinstance(value, Parameter):
            if params is None:
                raise AttributeError("cannot assign parameters before Module.__init__() call")
            forget(buffers, modules)
            self._non_persistent_buffers.discard(name)
            self.register_parameter(name, value)
        elif params is not None and name in params:
            if value is not None:
                raise TypeError(f"cannot assign '{type(value).__name__}' as parameter '{name}' "
                                f"(zavra.nn.Parameter or None expected)")
            params[name] = None
        elif isinstance(value, Module):
            if modules is None:
                raise AttributeError("cannot assign module before Module.__init__() call")
            forget(params, buffers)
            self.add_module(name, value)
        elif modules is not None and name in modules:
            if value is not None:
                raise TypeError(f"cannot assign '{type(value).__name__}' as child module '{name}' "
                                f"(zavra.nn.Module or None expected)")
            modules[name] = None
        elif buffers is not None and name in buffers:
            buffers[name] = None if value is None else np.asarray(value)
        else:
            object.__setattr__(self, name, value)

    def __getattr__(self, name):
        # Only called when ordinary lookup fails.
        d = self.__dict__
        for table in ("_parameters", "_buffers", "_modules"):
            entries = d.get(table)
            if entries is not None and name in entries:
                return entries[name]
        raise AttributeError(f"'{type(self).__name__}' object has no attribute '{name}'")

    def __delattr__(self, name):
        for table in (self._parameters, self._buffers, self._modules):
            if name in table:
                del table[name]
                self._non_persistent_buffers.discard(name)
                return
        object.__delattr__(self, name)

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(self._parameters) | set(self._buffers) | set(self._modules))

    # --- walking the tree ----------------------------------------------------------------
    def named_modules(self, memo=None, prefix="", remove_duplicate=True):
        """(name, module) for this module ("" or `prefix`) and every module below it, depth
        first in registration order; a module reached twice is listed once."""
        if memo is None:
            memo = set()
        if remove_duplicate:
            if id(self) in memo:
                return
            memo.add(id(self))
        yield prefix, self
        for name, module in self._modules.items():
            if module is None:
                continue
            yield from module.named_modules(memo, f"{prefix}.{name}" if prefix else name, remove_duplicate)

    def modules(self):
        for _, module in self.named_modules():
            yield module

    def named_children(self):
        seen = set()
        for name, module in self._modules.items():
            if module is not None and id(module) not in seen:
                seen.add(id(module))
                yield name, module

    def children(self):
        for _, module in self.named_children():
            yield module

    def named_parameters(self, prefix="", recurse=True, remove_duplicate=True):
        """(dotted name, Parameter) for the Parameters of this module (and, with `recurse`,
        of every module below it); a Parameter shared by two places is listed once."""
        modules = self.named_modules(prefix=prefix, remove_duplicate=remove_duplicate) if recurse else [(prefix, self)]
        seen = set()
        for module_prefix, module in modules:
            for name, p in module._parameters.items():
                if p is None or (remove_duplicate and id(p) in seen):
                    continue
                seen.add(id(p))
                yield (f"{module_prefix}.{name}" if module_prefix else name), p

    def parameters(self, recurse=True):
        """The Parameters of this module and the modules below it (each once): what an
        optimizer takes."""
        for _, p in self.named_parameters(recurse=recurse):
            yield p

    def named_buffers(self, prefix="", recurse=True, remove_duplicate=True):
        modules = self.named_modules(prefix=prefix, remove_duplicate=remove_duplicate) if recurse else [(prefix, self)]
        for module_prefix, module in modules:
            for name, b in module._buffers.items():
                if b is not None:
                    yield (f"{module_prefix}.{name}" if module_prefix else name), b

    def buffers(self, recurse=True):
        for _, b in self.named_buffers(recurse=recurse):
            yield b

    def get_submodule(self, target):
        """The module at dotted path `target` ("" is this module)."""
        module = self
        if target == "":
            return module
        for item in target.split("."):
            child = module._modules.get(item) if isinstance(module, Module) else None
            if child is None:
                raise AttributeError(f"{type(module).__name__} has no submodule `{item}` (looking up {target!r})")
            module = child
        return module

    def get_parameter(self, target):
        """The Parameter at dotted path `target`."""
        module_path, _, name = target.rpartition(".")
        module = self.get_submodule(module_path)
        p = module._parameters.get(name)
        if p is None:
            raise AttributeError(f"{type(module).__name__} has no parameter `{name}` (looking up {target!r})")
        return p

    def apply(self, fn):
        """Calls fn(module) on every sub-module (children first) and then on this one."""
        for module in self.children():
            module.apply(fn)
        fn(self)
        return self

    # --- modes and element type ------------------------------------------------------------
    def train(self, mode=True):
        """Sets training mode (``training``) on this module and every module below it."""
        if not isinstance(mode, bool):
            raise ValueError("training mode is expected to be boolean")
        for module in self.modules():
            object.__setattr__(module, "training", mode)
        return self

    def eval(self):
        """``train(False)``: evaluation mode (for layers that behave differently in it)."""
        return self.train(False)

    def requires_grad_(self, requires_grad=True):
        """With False, this module and those below it compute with plain copies of their
        weights: nothing is recorded for them and they get no gradient (a frozen layer)."""
        if not isinstance(requires_grad, bool):
            raise TypeError("requires_grad must be a bool")
        for module in self.modules():
            object.__setattr__(module, "_requires_grad", requires_grad)
        return self

    @property
    def dtype(self):
        """The element type this module hands its Parameters out as ("f32", "f16", "bf16")."""
        return self._dtype

    def to(self, *args, dtype=None, device=None, non_blocking=False):
        """Sets the element type the Parameters of this module and every module below it hand
        out ("float32", "float16", "bfloat16" or NumPy types); the float32 master weights stay.
        `device` may only be "cpu". ``to("cpu")``, ``to(dtype)`` and ``to(tensor)`` (that
        tensor's type) work positionally too; `non_blocking` changes nothing on the CPU.

        >>> nn.Linear(2, 2).to("bfloat16").dtype
        'bf16'
        """
        for arg in args:
            if isinstance(arg, str) and arg.split(":")[0] == "cpu":
                device = arg
            elif isinstance(arg, Tensor) and dtype is None:
                dtype = arg.dtype
            elif dtype is None:
                dtype = arg
            else:
                raise TypeError(f"to() got an unexpected argument {arg!r}")
        if device is not None and str(device).split(":")[0] != "cpu":
            raise ValueError(f"device: only 'cpu' exists, got {device!r}")
        if dtype is not None:
            name = _dtype_name(dtype)
            for module in self.modules():
                object.__setattr__(module, "_dtype", name)
        return self

    def float(self):
        return self.to("f32")

    def half(self):
        return self.to("f16")

    def bfloat16(self):
        return self.to("bf16")

    def cpu(self):
        return self

    # --- gradients -------------------------------------------------------------------------
    def zero_grad(self, set_to_none=True):
        """Clears the gradients of every Parameter below this module, as ``Optimizer.zero_grad``
        does (tensors handed out for a backward() still to come keep their place)."""
        _zero_grad(self.parameters(), set_to_none)

    # --- state -----------------------------------------------------------------------------
    def _state_entries(self, prefix=""):
        """(key, Parameter or array, owner, local name, kind) for every entry of the state dict,
        in PyTorch's order: a module's parameters, its persistent buffers, then its children."""
        for name, p in self._parameters.items():
            if p is not None:
                yield prefix + name, p, self, name, "param"
        for name, b in self._buffers.items():
            if b is not None and name not in self._non_persistent_buffers:
                yield prefix + name, b, self, name, "buffer"
        for name, module in self._modules.items():
            if module is not None:
                yield from module._state_entries(prefix + name + ".")

    def state_dict(self, destination=None, prefix="", keep_vars=False):
        """{dotted name: float32 NumPy copy of the weights} (and copies of persistent buffers),
        with PyTorch's keys and order: ``torch_model.load_state_dict({k: torch.from_numpy(v)
        for k, v in sd.items()})`` loads it into the same architecture. With `keep_vars` the
        values are the Parameters themselves.

        >>> sorted(nn.Linear(3, 2).state_dict())
        ['bias', 'weight']
        """
        if destination is None:
            destination = OrderedDict()
        for key, value, _, _, kind in self._state_entries(prefix):
            if kind == "param":
                destination[key] = value if keep_vars else value.data.copy()
            else:
                destination[key] = value if keep_vars else np.array(value, copy=True)
        return destination

    def load_state_dict(self, state_dict, strict=True):
        """Copies the arrays of `state_dict` (NumPy arrays, tensors, Parameters, or anything
        ``numpy.asarray`` reads, such as a CPU torch tensor) into the weights, in place.

        Every array must have exactly its weight's shape (nothing is broadcast). Keys this
        module lacks are unexpected and weights the dict lacks are missing; with `strict`
        either is an error, else they are returned as ``(missing_keys, unexpected_keys)``.
        On any error nothing is loaded and StateDictError (a RuntimeError and a ValueError)
        lists every problem, in PyTorch's wording.
        """
        if not hasattr(state_dict, "keys") or not hasattr(state_dict, "__getitem__"):
            raise TypeError(f"Expected state_dict to be dict-like, got {type(state_dict).__name__}.")
        errors, loads, missing = [], [], []
        expected = set()
        for key, target, owner, name, kind in self._state_entries():
            expected.add(key)
            if key not in state_dict:
                missing.append(key)
                continue
            value = state_dict[key]
            if isinstance(value, Parameter):
                value = value.data
            elif isinstance(value, Tensor):
                value = value.to_numpy()
            try:
                array = np.asarray(value)
                if array.dtype.kind not in "biuf" and array.dtype.name != "bfloat16":
                    raise TypeError(f"dtype {array.dtype}")
            except (TypeError, ValueError, RuntimeError) as error:
                errors.append(f'While copying the parameter named "{key}", expected a numeric array, '
                              f"got {type(state_dict[key]).__name__} ({error}).")
                continue
            shape = target.shape
            if array.shape != tuple(shape):
                errors.append(f"size mismatch for {key}: copying a param with shape {list(array.shape)} from "
                              f"checkpoint, the shape in current model is {list(shape)}.")
                continue
            loads.append((target, owner, name, kind, array))
        unexpected = [key for key in state_dict.keys() if key not in expected]
        if strict:
            if unexpected:
                listed = ", ".join(f'"{k}"' for k in unexpected)
                errors.insert(0, f"Unexpected key(s) in state_dict: {listed}. ")
            if missing:
                listed = ", ".join(f'"{k}"' for k in missing)
                errors.insert(0, f"Missing key(s) in state_dict: {listed}. ")
        if errors:
            raise StateDictError("Error(s) in loading state_dict for {}:\n\t{}".format(
                type(self).__name__, "\n\t".join(errors)))
        for target, owner, name, kind, array in loads:
            if kind == "param":
                np.copyto(target.data, array, casting="unsafe")
            else:
                owner._buffers[name] = np.array(array, dtype=target.dtype, copy=True)
        return _IncompatibleKeys(missing, unexpected)

    # --- printing --------------------------------------------------------------------------
    def extra_repr(self):
        """The text inside this module's parentheses in ``repr`` (its settings)."""
        return ""

    def _get_name(self):
        return type(self).__name__

    def __repr__(self):
        extra = self.extra_repr()
        extra_lines = extra.split("\n") if extra else []
        child_lines = [f"({key}): " + _addindent(repr(module), 2) for key, module in self._modules.items()]
        lines = extra_lines + child_lines
        text = self._get_name() + "("
        if lines:
            if len(extra_lines) == 1 and not child_lines:
                text += extra_lines[0]
            else:
                text += "\n  " + "\n  ".join(lines) + "\n"
        return text + ")"


def _index(container, idx):
    """A position in `container` as a non-negative int; IndexError when out of range."""
    try:
        idx = operator.index(idx)
    except TypeError:
        raise TypeError(f"{type(container).__name__} indices must be integers or slices, "
                        f"not {type(idx).__name__}") from None
    size = len(container)
    if not -size <= idx < size:
        raise IndexError(f"index {idx} is out of range")
    return idx % size


class Sequential(Module):
    """Modules called in order, each on the previous one's output: ``Sequential(a, b, c)`` or
    ``Sequential(OrderedDict(name=module, ...))``. Indexing gives a module (a slice gives a
    Sequential of the same modules).

    >>> model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2))
    >>> model(np.ones((3, 4))).shape
    [3, 2]
    >>> [name for name, _ in model.named_parameters()]
    ['0.weight', '0.bias', '2.weight', '2.bias']
    """

    def __init__(self, *args):
        super().__init__()
        if len(args) == 1 and isinstance(args[0], (OrderedDict, dict)):
            for key, module in args[0].items():
                self.add_module(key, module)
        else:
            for index, module in enumerate(args):
                self.add_module(str(index), module)

    def _renumber(self):
        object.__setattr__(self, "_modules", OrderedDict((str(i), m) for i, m in enumerate(self._modules.values())))

    def __getitem__(self, idx):
        if isinstance(idx, slice):
            return type(self)(OrderedDict(list(self._modules.items())[idx]))
        return list(self._modules.values())[_index(self, idx)]

    def __setitem__(self, idx, module):
        key = list(self._modules)[_index(self, idx)]
        self.add_module(key, module)

    def __delitem__(self, idx):
        keys = list(self._modules)
        for key in (keys[idx] if isinstance(idx, slice) else [keys[_index(self, idx)]]):
            del self._modules[key]
        self._renumber()

    def __len__(self):
        return len(self._modules)

    def __iter__(self):
        return iter(self._modules.values())

    def __dir__(self):
        return [k for k in super().__dir__() if not k.isdigit()]

    def append(self, module):
        self.add_module(str(len(self)), module)
        return self

    def insert(self, index, module):
        size = len(self)
        if not -size <= index <= size:
            raise IndexError(f"Index out of range: {index}")
        _insert(self, index + size if index < 0 else index, module)
        return self

    def extend(self, modules):
        for module in modules:
            self.append(module)
        return self

    def pop(self, idx):
        module = self[idx]
        del self[idx]
        return module

    def forward(self, input):
        for module in self:
            input = module(input)
        return input


class ModuleList(Module):
    """A list of modules, registered under "0", "1", ...: indexing, ``append``, ``extend``,
    ``insert``, ``len``, iteration. It has no ``forward``: a model iterates over it.

    >>> blocks = nn.ModuleList([nn.Linear(2, 2) for _ in range(3)])
    >>> len(blocks), len(list(blocks.parameters()))
    (3, 6)
    """

    def __init__(self, modules=None):
        super().__init__()
        if modules is not None:
            self.extend(modules)

    def __getitem__(self, idx):
        if isinstance(idx, slice):
            return type(self)(list(self._modules.values())[idx])
        return self._modules[str(_index(self, idx))]

    def __setitem__(self, idx, module):
        self.add_module(str(_index(self, idx)), module)

    def __delitem__(self, idx):
        keys = list(self._modules)
        for key in (keys[idx] if isinstance(idx, slice) else [keys[_index(self, idx)]]):
            del self._modules[key]
        object.__setattr__(self, "_modules", OrderedDict((str(i), m) for i, m in enumerate(self._modules.values())))

    def __len__(self):
        return len(self._modules)

    def __iter__(self):
        return iter(self._modules.values())

    def __iadd__(self, modules):
        return self.extend(modules)

    def __add__(self, other):
        return type(self)(itertools.chain(self, other))

    def __dir__(self):
        return [k for k in super().__dir__() if not k.isdigit()]

    def __repr__(self):
        # As PyTorch's: runs of modules that print alike print once, "(0-3): 4 x Block(...)".
        reprs = [repr(module) for module in self]
        if not reprs:
            return self._get_name() + "()"
        runs = []  # [first index, last index, text]
        for index, text in enumerate(reprs):
            if runs and runs[-1][2] == text:
                runs[-1][1] = index
            else:
                runs.append([index, index, text])
        lines = [_addindent(f"({a}): {text}" if a == b else f"({a}-{b}): {b - a + 1} x {text}", 2)
                 for a, b, text in runs]
        return self._get_name() + "(\n  " + "\n  ".join(lines) + "\n)"

    def append(self, module):
        self.add_module(str(len(self)), module)
        return self

    def extend(self, modules):
        if isinstance(modules, Module) and not isinstance(modules, (ModuleList, Sequential)):
            raise TypeError(f"ModuleList.extend should be called with an iterable, but got {type(modules).__name__}")
        for module in list(modules):
            self.append(module)
        return self

    def insert(self, index, module):
        _insert(self, operator.index(index), module)

    def pop(self, idx=-1):
        module = self[idx]
        del self[idx]
        return module


class ModuleDict(Module):
    """A dict of modules under string keys, in insertion order: ``d[key]``, ``keys()``,
    ``items()``, ``values()``, ``update``, ``pop``, ``in``, ``len``, iteration over keys.

    >>> heads = nn.ModuleDict({"a": nn.Linear(2, 1), "b": nn.Identity()})
    >>> list(heads), [name for name, _ in heads.named_parameters()]
    (['a', 'b'], ['a.weight', 'a.bias'])
    """

    def __init__(self, modules=None):
        super().__init__()
        if modules is not None:
            self.update(modules)

    def __getitem__(self, key):
        return self._modules[key]

    def __setitem__(self, key, module):
        self.add_module(key, module)

    def __delitem__(self, key):
        del self._modules[key]

    def __len__(self):
        return len(self._modules)

    def __iter__(self):
        return iter(self._modules)

    def __contains__(self, key):
        return key in self._modules

    def clear(self):
        self._modules.clear()

    def pop(self, key):
        module = self[key]
        del self[key]
        return module

    def keys(self):
        return self._modules.keys()

    def items(self):
        return self._modules.items()

    def values(self):
        return self._modules.values()

    def update(self, modules):
        if hasattr(modules, "keys"):
            for key in modules.keys():
                self[key] = modules[key]
            return
        for index, entry in enumerate(modules):
            try:
                key, module = entry
            except (TypeError, ValueError):
                raise TypeError(f"ModuleDict update sequence element #{index} should be a (key, module) pair, "
                                f"got {type(entry).__name__}") from None
            self[key] = module
