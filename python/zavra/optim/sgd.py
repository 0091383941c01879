"""Stochastic gradient descent with momentum and L2 weight decay."""

import numpy as np

from .optimizer import Optimizer, _check_range, _flat

__all__ = ["SGD"]


class SGD(Optimizer):
    """p -= lr * b, with g = grad + weight_decay * p and b = momentum * b + g (b = g on the
    first step; b = g when momentum is 0), as torch.optim.SGD without dampening. Each
    parameter group may set its own lr, momentum and weight_decay."""

    _state_keys = ("momentum_buffer",)

    def __init__(self, params, lr=1e-3, momentum=0.0, weight_decay=0.0):
        super().__init__(params, {"lr": lr, "momentum": momentum, "weight_decay": weight_decay})

    def _check_hyper(self, group):
        return {
            "lr": _check_range("learning rate", group["lr"], 0.0),
            "momentum": _check_range("momentum value", group["momentum"], 0.0),
            "weight_decay": _check_range("weight_decay value", group["weight_decay"], 0.0),
        }

    def _prepare(self, p, grad, state, group):
        lr, momentum, decay = (np.float32(group[k]) for k in ("lr", "momentum", "weight_decay"))
        data, grad = _flat(p.data), np.ravel(grad)
        buf, first = None, False
        if momentum:
            if state.get("momentum_buffer") is None:
                state["momentum_buffer"] = np.zeros(p.shape, dtype=np.float32)
                first = True
            buf = _flat(state["momentum_buffer"])

        def update(part):
            g, w = grad[part], data[part]
            if decay:
                g = g + decay * w
            if momentum:
                b = buf[part]
                if first:
                    b[...] = g  # b = g on the first step
                else:
                    b *= momentum
                    b += g
                g = b
            w -= lr * g

        return update
