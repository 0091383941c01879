"""The optimizer base: parameter groups, per-parameter state and its snapshot."""

import functools
import math
import numbers
import operator
import threading
import weakref

import numpy as np

from zavra_core import Tensor

from ..nn.module import _handed_out_params, _zero_grad
from ..nn.parameter import Parameter

__all__ = ["Optimizer"]


def _flat(array):
    """A 1-d view of an array updated in place (never a copy, which would drop the update)."""
    if not array.flags.c_contiguous:
        raise ValueError("optimizer state must be C-contiguous float32 arrays")
    return array.reshape(-1)


def _apply_share(plan, k, count):
    for size, update in plan:
        lo, hi = size * k // count, size * (k + 1) // count
        if lo < hi:
            update(slice(lo, hi))


def _number(name, value):
    """`value` (a Python or NumPy real, or a one-element array read back from a checkpoint)
    as a float; TypeError for anything else."""
    if isinstance(value, np.ndarray) and value.size == 1:
        value = value.reshape(()).item()
    if isinstance(value, bool) or not isinstance(value, (numbers.Real, np.floating, np.integer)):
        raise TypeError(f"{name} must be a real number, got {type(value).__name__}")
    return float(value)


def _check_range(name, value, low, high=None):
    """`value` as a finite float in [low, high), else ValueError("Invalid <name>: <value>")."""
    value = _number(name, value)
    if not (math.isfinite(value) and value >= low and (high is None or value < high)):
        raise ValueError(f"Invalid {name}: {value}")
    return value


def _groups_of(saved):
    """A list of groups as saved: a list, or (read back from an archive) a dict keyed "0", "1"."""
    if isinstance(saved, dict):
        try:
            return [saved[k] for k in sorted(saved, key=int)]
        except ValueError:
            raise ValueError("optimizer state dict: 'param_groups' must be a list of groups") from None
    return list(saved)


def _plain(value):
    """A value read back from a checkpoint as the Python number or list it was saved from."""
    if isinstance(value, np.ndarray):
        return value.reshape(()).item() if value.size == 1 and value.ndim == 0 else value.tolist()
    if isinstance(value, np.generic):
        return value.item()
    return value


# Every live optimizer: step() collects the gradients of their parameters on this thread
# before it clears the thread's tape (see Optimizer.step).
_optimizers = weakref.WeakSet()
_optimizers_lock = threading.Lock()


class Optimizer:
    """Updates the float32 master weights of Parameters, in groups with their own
    hyperparameters, as torch.optim.Optimizer.

    `params` is an iterable of Parameters (``model.parameters()``, or the pairs of
    ``model.named_parameters()``), or of dicts, one per group:
    ``[{"params": [...], "weight_decay": 0.0}, {"params": [...]}]``; a group's missing
    hyperparameters take the constructor's values (``defaults``). ``param_groups`` is the
    list of groups (dicts, editable between steps: a scheduler sets their "lr");
    ``state[i]`` the state of the i-th parameter in group order.

    ``step()`` ends a training step on the calling thread: it collects the pending gradients
    of this thread into ``p.grad`` (of its own parameters, and of every other Parameter
    handed out through a Module or held by another optimizer, so nothing is lost),
    updates the weights of its parameters (those whose ``grad`` is None are left as they
    are) and clears the thread's tape (``Tensor.clear_graph()``). Tensors of the step keep
    their values (``loss.to_numpy()`` still works) but can take part in no new operation.
    ``zero_grad()`` may come before the forward pass or between it and ``backward()``.
    """

    _state_keys = ()  # what step() keeps per parameter: a state has all of them or none

    def __init__(self, params, defaults):
        self.defaults = dict(defaults)
        self.param_groups = []
        self.params = []
        self.state = []
        if isinstance(params, (Parameter, Tensor)):
            raise TypeError("params must be an iterable of Parameters or of dicts, not a single "
                            f"{type(params).__name__}")
        if isinstance(params, dict):
            params = [params] if "params" in params and not isinstance(params["params"], Parameter) \
                else params.values()
        groups = list(params)
        if not groups:
            raise ValueError("optimizer got an empty parameter list")
        if not isinstance(groups[0], dict):
            groups = [{"params": groups}]
        for group in groups:
            self.add_param_group(group)
        if not self.params:
            raise ValueError("optimizer got an empty parameter list")
        with _optimizers_lock:
            _optimizers.add(self)

    def _check_hyper(self, group):
        """The group's hyperparameters, checked as the constructor checks them (ValueError
        naming the bad one); each optimizer defines it."""
        raise NotImplementedError  # pragma: no cover

    def add_param_group(self, param_group):
        """Adds a group (a dict with "params" and any hyperparameters); missing ones are the
        defaults. A Parameter may be in one group only."""
        if not isinstance(param_group, dict):
            raise TypeError(f"param_group must be a dict, got {type(param_group).__name__}")
        if "params" not in param_group:
            raise ValueError("param_group must have 'params'")
        params = param_group["params"]
        if isinstance(params, Parameter):
            params = [params]
        elif isinstance(params, (set, frozenset)):
            raise TypeError("optimizer parameters need to be organized in ordered collections, but the ordering "
                            "of parameters in sets will change between runs. Please use a list instead.")
        else:
            # model.named_parameters() works too: (name, Parameter) pairs.
            params = [p[1] if isinstance(p, tuple) and len(p) == 2 and isinstance(p[0], str) else p for p in params]
        for p in params:
            if not isinstance(p, Parameter):
                raise TypeError(f"optimizer parameters must be zavra.nn.Parameter, got {type(p).__name__}")
        if len({id(p) for p in params}) != len(params):
            raise ValueError("optimizer got the same Parameter more than once")
        known = {id(p) for p in self.params}
        if any(id(p) in known for p in params):
            raise ValueError("some parameters appear in more than one parameter group")
        group = {"params": params}
        group.update(self._check_hyper({**self.defaults, **param_group}))
        for key, value in param_group.items():  # other keys (a scheduler's) are kept as they are
            group.setdefault(key, value)
        self.param_groups.append(group)
        self.params.extend(params)
        self.state.extend(dict() for _ in params)

    @property
    def lr(self):
        """The learning rate of every group (ValueError when the groups differ); setting it
        sets every group's."""
        rates = {group["lr"] for group in self.param_groups}
        if len(rates) != 1:
            raise ValueError("the parameter groups have different learning rates: read param_groups[i]['lr']")
        return rates.pop()

    @lr.setter
    def lr(self, value):
        value = _check_range("learning rate", value, 0.0)
        for group in self.param_groups:
            group["lr"] = value

    def zero_grad(self, set_to_none=True):
        """Sets every ``p.grad`` to None (to zeros with `set_to_none=False`) and drops gradients
        computed since the last step but not collected. Tensors handed out whose backward()
        is still to come keep their place, so ``zero_grad()`` may stand between the forward
        pass and ``backward()``."""
        _zero_grad(self.params, set_to_none)

    def step(self, closure=None):
        """Ends the step: collects this thread's gradients, updates the weights and clears the
        tape (see the class docstring). `closure`, if given, is called first (it recomputes
        the loss: forward and backward) and its value returned."""
        loss = None if closure is None else closure()
        for part in self.step_parts(1):
            part()
        return loss

    def step_parts(self, count):
        """One step as `count` callables, each updating its own share of every parameter's
        elements. Call each exactly once, on any threads, in any order or at once: weights
        and state come out bit for bit as ``step()`` leaves them. The update is element-wise,
        so threads share it without a lock; gradients are collected, the tape cleared and
        per-step counts advanced here, on the calling thread."""
        count = operator.index(count)
        if count < 1:
            raise ValueError(f"step_parts: count must be at least 1, got {count}")
        _collect_pending()
        plan = []
        index = 0
        for group in self.param_groups:
            for p in group["params"]:
                if p.grad is not None:
                    plan.append((p.size, self._prepare(p, p.grad, self.state[index], group)))
                index += 1
        return [functools.partial(_apply_share, plan, k, count) for k in range(count)]

    def _prepare(self, p, grad, state, group):  # pragma: no cover - every optimizer defines it
        """Advances `state` by one step and returns update(part): the step on the slice
        `part` of the parameter's flattened elements, with the hyperparameters of `group`."""
        raise NotImplementedError

    def _check_state(self, index, entry, p):
        """The state of parameter `index` read back from a snapshot, checked: ValueError for a
        key step() does not know, a missing one it needs, or a bad shape or value."""
        state = {}
        for name, value in entry.items():
            if name not in self._state_keys:
                raise ValueError(f"unexpected optimizer state '{name}' for parameter {index}")
            if name == "step":
                step = _number(f"state 'step' of parameter {index}", value)
                if not (step >= 0 and step == int(step)):
                    raise ValueError(f"state 'step' of parameter {index} must be a non-negative integer, got {step}")
                state[name] = int(step)
                continue
            try:
                array = np.array(value, dtype=np.float32, order="C", copy=True)
            except (TypeError, ValueError):
                raise ValueError(f"state '{name}' of parameter {index} is not a numeric array") from None
            if array.shape != p.shape:
                raise ValueError(f"state '{name}' of parameter {index} has shape {list(array.shape)}, "
                                 f"expected {list(p.shape)}")
            state[name] = array
        if state:
            for name in self._state_keys:
                if name not in state:
                    raise ValueError(f"optimizer state of parameter {index} lacks '{name}', which step() needs")
        return state

    # --- snapshots ----------------------------------------------------------------
    def state_dict(self):
        """{"state": {index: {name: array or int}}, "param_groups": [{hyperparameters,
        "params": [indices]}]}, as PyTorch's (indices count the parameters across groups),
        with copies of every array; ``zavra.save`` can write it and ``zavra.load`` read it back."""
        state = {}
        for index, entry in enumerate(self.state):
            if entry:
                state[index] = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in entry.items()}
        groups, start = [], 0
        for group in self.param_groups:
            packed = {k: v for k, v in group.items() if k != "params"}
            packed["params"] = list(range(start, start + len(group["params"])))
            start += len(group["params"])
            groups.append(packed)
        return {"state": state, "param_groups": groups}

    def load_state_dict(self, state_dict):
        """Restores a snapshot of ``state_dict()`` (also one read back by ``zavra.load``).

        Checked as the constructor checks its arguments, before anything changes: the
        groups and their sizes must match, every hyperparameter must be valid and every
        parameter's state complete (all that step() needs) and of the parameter's shape."""
        try:
            groups = _groups_of(state_dict["param_groups"])
            saved_state = state_dict.get("state", {})
        except (TypeError, KeyError, AttributeError):
            raise ValueError("not an optimizer state dict: needs 'state' and 'param_groups'") from None
        if len(groups) != len(self.param_groups):
            raise ValueError(f"optimizer state dict has {len(groups)} parameter groups, this optimizer has "
                             f"{len(self.param_groups)}")
        new_groups, index_of, start = [], {}, 0
        for number, (saved, group) in enumerate(zip(groups, self.param_groups)):
            if not isinstance(saved, dict):
                raise ValueError(f"optimizer state dict: parameter group {number} is not a dict")
            ids = np.atleast_1d(np.asarray(saved.get("params", []))).ravel().tolist()
            if len(ids) != len(group["params"]):
                raise ValueError(f"optimizer state dict holds {len(ids)} parameters in group {number}, "
                                 f"this optimizer's group has {len(group['params'])}")
            for offset, saved_id in enumerate(ids):
                index_of[int(saved_id)] = start + offset
            start += len(ids)
            for key in self.defaults:
                if key not in saved:
                    raise ValueError(f"optimizer state dict lacks the hyperparameter '{key}' (group {number})")
            hyper = {key: saved[key] for key in self.defaults}
            if isinstance(hyper.get("betas"), np.ndarray):
                hyper["betas"] = tuple(hyper["betas"].ravel().tolist())
            new_group = {"params": group["params"]}
            new_group.update(self._check_hyper(hyper))
            for key, value in saved.items():
                if key not in new_group:
                    new_group[key] = _plain(value)
            new_groups.append(new_group)

        new_state = [dict() for _ in self.params]
        for key, entry in dict(saved_state).items():
            try:
                saved_id = int(key)
            except (TypeError, ValueError):
                raise ValueError(f"optimizer state dict names parameter {key!r}, not an index") from None
            if saved_id not in index_of:
                raise ValueError(f"optimizer state dict names parameter {saved_id}, which is in no group "
                                 f"(out of range)")
            if not isinstance(entry, dict):
                raise ValueError(f"optimizer state of parameter {saved_id} is not a dict")
            index = index_of[saved_id]
            new_state[index] = self._check_state(index, entry, self.params[index])
        self.param_groups[:] = new_groups
        self.state = new_state

    def __repr__(self):
        lines = [f"{type(self).__name__} ("]
        for number, group in enumerate(self.param_groups):
            lines.append(f"Parameter Group {number}")
            for key in sorted(k for k in group if k != "params"):
                lines.append(f"    {key}: {group[key]}")
        lines.append(")")
        return "\n".join(lines)


def _collect_pending():
    """Collects the pending gradients of this thread into ``grad`` for every Parameter handed
    out through a Module or held by a live optimizer, then clears the thread's tape: after
    the clearing they could no longer be collected."""
    with _optimizers_lock:
        optimizers = list(_optimizers)
    # _pull returns at once for a Parameter with nothing pending on this thread.
    for p in _handed_out_params():
        p._pull(1.0, True)
    for opt in optimizers:
        for p in opt.params:
            p._pull(1.0, True)
    Tensor.clear_graph()
