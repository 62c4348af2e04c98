"""Sphinx configuration: the guide, architecture and scaling pages are the
repository's Markdown (MyST); the API reference comes from the docstrings."""
import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT))  # the package as checked out (the extension comes from the environment)

project = "korvane"
author = "the korvane developers"
extensions = ["sphinx.ext.autodoc", "sphinx.ext.napoleon", "myst_parser"]
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
exclude_patterns = ["_build"]
html_theme = "alabaster"
html_static_path = ["_static"]
html_css_files = ["korvane.css"]
# A wider text column at common window sizes; below it the theme's narrow layout takes over.
html_theme_options = {"page_width": "1200px"}
napoleon_google_docstring = True
napoleon_custom_sections = ["Transformations"]
autodoc_member_order = "bysource"
autodoc_typehints = "none"
myst_heading_anchors = 3
