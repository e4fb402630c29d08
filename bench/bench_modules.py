"""Loads a sibling benchmark script as a module (their names hold hyphens,
so `import` cannot reach them)."""

import importlib.util
import os


def load(name, file):
    spec = importlib.util.spec_from_file_location(name, os.path.join(os.path.dirname(os.path.abspath(__file__)), file))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module
