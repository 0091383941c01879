"""Adam and AdamW, one fused pass over weights, gradient and both moments per parameter."""

import numpy as np

import zavra_core

from .optimizer import Optimizer, _check_range, _flat

__all__ = ["Adam", "AdamW"]


class Adam(Optimizer):
    """Adam (Kingma and Ba) as torch.optim.Adam: with g = grad + weight_decay * p,
    m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2, and at step t
    p -= lr / (1 - b1^t) * m / (sqrt(v) / sqrt(1 - b2^t) + eps)."""

    _state_keys = ("step", "exp_avg", "exp_avg_sq")
    _decoupled = False

    def __init__(self, params, lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0):
        betas = tuple(betas)
        if len(betas) != 2:
            raise ValueError(f"betas must be a pair, got {betas}")
        super().__init__(params, {
            "lr": _check_range("learning rate", lr, 0.0),
            "betas": (_check_range("beta parameter at index 0", betas[0], 0.0, 1.0),
                      _check_range("beta parameter at index 1", betas[1], 0.0, 1.0)),
            "eps": _check_range("epsilon value", eps, 0.0),
            "weight_decay": _check_range("weight_decay value", weight_decay, 0.0),
        })

    def _prepare(self, p, grad, state):
        hyper = self.hyper
        if "step" not in state:
            state["step"] = 0
            state["exp_avg"] = np.zeros(p.shape, dtype=np.float32)
            state["exp_avg_sq"] = np.zeros(p.shape, dtype=np.float32)
        state["step"] += 1
        beta1, beta2 = hyper["betas"]
        scalars = (hyper["lr"], beta1, beta2, hyper["eps"], hyper["weight_decay"], state["step"], self._decoupled)
        data, grad = _flat(p.data), np.ravel(grad)
        exp_avg, exp_avg_sq = _flat(state["exp_avg"]), _flat(state["exp_avg_sq"])

        def update(part):
            zavra_core._adam_step(data[part], grad[part], exp_avg[part], exp_avg_sq[part], *scalars)

        return update


class AdamW(Adam):
    """Adam with decoupled weight decay (Loshchilov and Hutter), as torch.optim.AdamW:
    ``p *= 1 - lr * weight_decay`` before the Adam update, which then sees the bare gradient."""

    _decoupled = True

    def __init__(self, params, lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=1e-2):
        super().__init__(params, lr, betas, eps, weight_decay)

