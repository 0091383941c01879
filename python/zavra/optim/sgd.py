"""Stochastic gradient descent with momentum and L2 weight decay."""

import numpy as np

from .optimizer import Optimizer, _check_range, _flat

__all__ = ["SGD"]


class SGD(Optimizer):
    """p -= lr * b, with g = grad + weight_decay * p and b = momentum * b + g (b = g on the
    first step; b = g when momentum is 0), as torch.optim.SGD without dampening."""

    _state_keys = ("momentum_buffer",)

    def __init__(self, params, lr, momentum=0.0, weight_decay=0.0):
        super().__init__(params, {
            "lr": _check_range("learning rate", lr, 0.0),
            "momentum": _check_range("momentum value", momentum, 0.0),
            "weight_decay": _check_range("weight_decay value", weight_decay, 0.0),
        })

    def _prepare(self, p, grad, state):
        lr, momentum, decay = (np.float32(self.hyper[k]) for k in ("lr", "momentum", "weight_decay"))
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
