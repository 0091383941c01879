"""The functions of ``zavra_core.nn.functional`` (activations, losses), importable as a module.

Every public name of the compiled namespace is re-exported, so functions added there
appear here without edits: ``import zavra.nn.functional as F``.
"""

from zavra_core import nn as _core_nn

_core = _core_nn.functional
__all__ = list(getattr(_core, "__all__", [n for n in dir(_core) if not n.startswith("_")]))
globals().update({_name: getattr(_core, _name) for _name in __all__})


def __getattr__(name):
    # Names the compiled namespace gains after import (or leaves out of __all__).
    if name.startswith("__"):
        raise AttributeError(name)
    try:
        return getattr(_core, name)
    except AttributeError:
        raise AttributeError(f"module 'zavra.nn.functional' has no attribute '{name}'") from None


def __dir__():
    return sorted(set(globals()) | set(dir(_core)))
