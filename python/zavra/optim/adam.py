"""Adam and AdamW, one fused pass over weights, gradient and both moments per parameter."""

import numpy as np

import zavra_core

from .optimizer import Optimizer, _check_range, _flat

__all__ = ["Adam", "AdamW"]


class Adam(Optimizer):
    """Adam (Kingma and Ba) as torch.optim.Adam: with g = grad + weight_decay * p,
    m = b1 m + (1 - b1) g, v = b2 v + (1 - b2) g^2, and at step t
    p -= lr / (1 - b1^t) * m / (sqrt(v) / sqrt(1 - b2^t) + eps). Each parameter group may
    set its own lr, betas, eps and weight_decay."""

    _state_keys = ("step", "exp_avg", "exp_avg_sq")
    _decoupled = False

    def __init__(self, params, lr=1e-3, betas=(0.9, 0.999), eps=1e-8, weight_decay=0.0):
        super().__init__(params, {"lr": lr, "betas": betas, "eps": eps, "weight_decay": weight_decay})

    def _check_hyper(self, group):
        betas = group["betas"]
        try:
            betas = tuple(betas)
        except TypeError:
            raise TypeError(f"betas must be a pair of numbers, got {type(betas).__name__}") from None
        if len(betas) != 2:
            raise ValueError(f"betas must be a pair, got {betas}")
        return {
            "lr": _check_range("learning rate", group["lr"], 0.0),
            "betas": (_check_range("beta parameter at index 0", betas[0], 0.0, 1.0),
                      _check_range("beta parameter at index 1", betas[1], 0.0, 1.0)),
            "eps": _check_range("epsilon value", group["eps"], 0.0),
            "weight_decay": _check_range("weight_decay value", group["weight_decay"], 0.0),
        }

    def _check_state(self, index, entry, p):
        state = super()._check_state(index, entry, p)
        # A negative second moment has no square root: the step would write NaN weights.
        if state and (state["exp_avg_sq"] < 0).any():
            raise ValueError(f"state 'exp_avg_sq' of parameter {index} has negative entries")
        return state

    def _prepare(self, p, grad, state, group):
        if "step" not in state:
            state["step"] = 0
            state["exp_avg"] = np.zeros(p.shape, dtype=np.float32)
            state["exp_avg_sq"] = np.zeros(p.shape, dtype=np.float32)
        state["step"] += 1
        beta1, beta2 = group["betas"]
        scalars = (group["lr"], beta1, beta2, group["eps"], group["weight_decay"], state["step"], self._decoupled)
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
