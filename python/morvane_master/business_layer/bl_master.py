"""Master business layer, reduced to the Python-paths normaliser that the handlers import."""


def normalize_python_paths(paths):
    """Keep the order, drop empty entries and repeats.

    The paths come as a list (None: no paths). A text is refused rather than read as a list of its
    characters, each of which would become a path; the caller sees the TypeError."""
    if paths is not None and not isinstance(paths, (list, tuple)):
        raise TypeError(f"python_paths must be a list of paths, not {type(paths).__name__}")
    seen = set()
    result = []
    for path in paths or ():
        if not path or path in seen:
            continue
        seen.add(path)
        result.append(path)
    return result
