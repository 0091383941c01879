"""Stochastic gradient descent with momentum and L2 weight decay."""

import numpy as np

from .optimizer import Optimizer, _check_range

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

    def _update(self, p, grad, state):
        lr, momentum, decay = self.hyper["lr"], self.hyper["momentum"], self.hyper["weight_decay"]
        data = p.data
        if decay:
            grad = grad + np.float32(decay) * data
        if momentum:
            buf = state.get("momentum_buffer")
            if buf is None:
                buf = state["momentum_buffer"] = np.array(grad, dtype=np.float32, copy=True)
            else:
                buf *= np.float32(momentum)
                buf += grad
            grad = buf
        data -= np.float32(lr) * grad
