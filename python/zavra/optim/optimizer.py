"""The optimizer base: parameters, hyperparameters, per-parameter state and its snapshot."""

import functools
import operator

import numpy as np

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


def _check_range(name, value, low, high=None):
    """`value` as a float in [low, high), else ValueError("Invalid <name>: <value>")."""
    value = float(value)
    if not value >= low or (high is not None and not value < high):
        raise ValueError(f"Invalid {name}: {value}")
    return value


class Optimizer:
    """Updates the float32 master weights of a fixed list of Parameters.

    ``step()`` first pulls every parameter's pending gradients (``Parameter.pull_grad``,
    the tensors handed out on the calling thread), then updates ``p.data`` in place from
    ``p.grad``; parameters whose ``grad`` is None are left as they are. ``zero_grad()``
    sets every ``grad`` to None and forgets this thread's handed-out tensors; it does not
    clear the thread's tape (``Tensor.clear_graph()`` does, once the step is done).
    """

    _state_keys = ()

    def __init__(self, params, hyper):
        if isinstance(params, Parameter):
            raise TypeError("params must be an iterable of Parameters, not a single Parameter")
        if isinstance(params, dict):
            params = params.values()
        params = list(params)
        if not params:
            raise ValueError("optimizer got an empty parameter list")
        for p in params:
            if not isinstance(p, Parameter):
                raise TypeError(f"optimizer parameters must be zavra.nn.Parameter, got {type(p).__name__}")
        if len({id(p) for p in params}) != len(params):
            raise ValueError("optimizer got the same Parameter more than once")
        self.params = params
        self.param_groups = [dict(hyper, params=params)]
        self.state = [dict() for _ in params]

    @property
    def hyper(self):
        return self.param_groups[0]

    @property
    def lr(self):
        return self.param_groups[0]["lr"]

    @lr.setter
    def lr(self, value):
        self.param_groups[0]["lr"] = _check_range("learning rate", value, 0.0)

    def zero_grad(self):
        for p in self.params:
            p.zero_grad()

    def step(self):
        """Pulls every parameter's pending gradients and updates its weights."""
        for part in self.step_parts(1):
            part()

    def step_parts(self, count):
        """One step as `count` callables, each updating its own share of every parameter's
        elements. Call each exactly once, on any threads, in any order or at once: weights
        and state come out bit for bit as ``step()`` leaves them. The update is element-wise,
        so threads share it without a lock; gradients are pulled and per-step counts
        advanced here, on the calling thread."""
        count = operator.index(count)
        if count < 1:
            raise ValueError(f"step_parts: count must be at least 1, got {count}")
        plan = []
        for index, p in enumerate(self.params):
            grad = p.pull_grad()
            if grad is not None:
                plan.append((p.size, self._prepare(p, grad, self.state[index])))
        return [functools.partial(_apply_share, plan, k, count) for k in range(count)]

    def _prepare(self, p, grad, state):  # pragma: no cover - every optimizer defines it
        """Advances `state` by one step and returns update(part): the step on the slice
        `part` of the parameter's flattened elements."""
        raise NotImplementedError

    # --- snapshots ----------------------------------------------------------------
    def state_dict(self):
        """{"state": {index: {name: array or int}}, "param_groups": [{hyperparameters, "params"}]},
        with copies of every array; ``zavra.save`` can write it and ``zavra.load`` read it back."""
        state = {}
        for index, entry in enumerate(self.state):
            if entry:
                state[index] = {k: (v.copy() if isinstance(v, np.ndarray) else v) for k, v in entry.items()}
        group = {k: v for k, v in self.param_groups[0].items() if k != "params"}
        group["params"] = list(range(len(self.params)))
        return {"state": state, "param_groups": [group]}

    def load_state_dict(self, state_dict):
        """Restores a snapshot of ``state_dict()`` (also one read back by ``zavra.load``)."""
        try:
            groups = state_dict["param_groups"]
            saved_state = state_dict.get("state", {})
        except (TypeError, KeyError, AttributeError):
            raise ValueError("not an optimizer state dict: needs 'state' and 'param_groups'") from None
        if isinstance(groups, dict):  # a list read back from an archive arrives keyed "0"
            groups = [groups[k] for k in sorted(groups, key=int)]
        if len(groups) != 1:
            raise ValueError(f"optimizer state dict has {len(groups)} parameter groups, expected 1")
        group = groups[0]
        count = len(np.atleast_1d(np.asarray(group.get("params", []))))
        if count != len(self.params):
            raise ValueError(f"optimizer state dict holds {count} parameters, this optimizer has {len(self.params)}")
        hyper = {}
        for key, current in self.param_groups[0].items():
            if key == "params":
                continue
            if key not in group:
                raise ValueError(f"optimizer state dict lacks the hyperparameter '{key}'")
            value = group[key]
            if isinstance(current, tuple):
                value = tuple(float(x) for x in np.asarray(value).ravel())
                if len(value) != len(current):
                    raise ValueError(f"hyperparameter '{key}' has {len(value)} values, expected {len(current)}")
            elif isinstance(current, bool):
                value = bool(np.asarray(value))
            else:
                value = float(np.asarray(value))
            hyper[key] = value

        new_state = [dict() for _ in self.params]
        for key, entry in dict(saved_state).items():
            index = int(key)
            if not 0 <= index < len(self.params):
                raise ValueError(f"optimizer state dict names parameter {index}, out of range")
            p = self.params[index]
            for name, value in entry.items():
                if name not in self._state_keys:
                    raise ValueError(f"unexpected optimizer state '{name}' for parameter {index}")
                if name == "step":
                    new_state[index][name] = int(np.asarray(value))
                    continue
                array = np.array(value, dtype=np.float32, order="C", copy=True)
                if array.shape != p.shape:
                    raise ValueError(f"state '{name}' of parameter {index} has shape {list(array.shape)}, "
                                     f"expected {list(p.shape)}")
                new_state[index][name] = array
        self.param_groups[0].update(hyper)
        self.state = new_state

    def __repr__(self):
        hyper = ", ".join(f"{k}={v}" for k, v in self.param_groups[0].items() if k != "params")
        return f"{type(self).__name__}({len(self.params)} parameters, {hyper})"
