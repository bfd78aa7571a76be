"""Master business layer, reduced to the Python-paths normaliser that the handlers import."""


def normalize_python_paths(paths):
    """Keep the order, drop empty entries and repeats."""
    seen = set()
    result = []
    for path in paths or ():
        if not path or path in seen:
            continue
        seen.add(path)
        result.append(path)
    return result
