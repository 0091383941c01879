"""Sphinx configuration of the API reference (make docs): the docstrings of the installed package."""

import importlib.metadata

project = "zavra"
author = "the zavra developers"
copyright = "the zavra developers"
try:
    release = importlib.metadata.version("zavra")
except importlib.metadata.PackageNotFoundError:
    release = "0+unknown"
version = release

extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "sphinx.ext.intersphinx"]
# The docstrings are written in the Google style: "Arguments:", "Returns:", "Errors:" (what
# is raised) and "Example:" sections, with doctest examples.
napoleon_google_docstring = True
napoleon_numpy_docstring = False
napoleon_custom_sections = [("Errors", "raises_style")]
autodoc_member_order = "bysource"
autodoc_default_options = {"members": True, "undoc-members": False, "show-inheritance": False}
autodoc_typehints = "description"
# zavra.distributed imports mpi4py only when called, so it documents without MPI.
intersphinx_mapping = {}

html_theme = "alabaster"
html_title = f"zavra {release}"
html_static_path = []
exclude_patterns = ["_build"]
