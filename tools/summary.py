"""The test run's summary of the figure lines ("[kind] text") its stages printed.

Reads "stage<TAB>[kind] text" lines on stdin and prints one line per kind: the text with the stages
that printed it where every stage printed the same, else one line per stage.
"""

import sys

ORDER = ["leaks", "faults", "hostile", "load"]  # these first, in this order; the others after


def main():
    groups = {}
    for line in sys.stdin:
        stage, text = line.rstrip("\n").split("\t", 1)
        kind, rest = text[1:].split("] ", 1)
        groups.setdefault(kind, []).append((stage, rest))
    for kind in sorted(groups, key=lambda k: ORDER.index(k) if k in ORDER else len(ORDER)):
        items = groups[kind]
        if len({text for _, text in items}) == 1:
            print(f"  {kind}: {items[0][1]} ({', '.join(stage for stage, _ in items)})")
        else:
            print(f"  {kind}:")
            for stage, text in items:
                print(f"    {stage}: {text}")


if __name__ == "__main__":
    main()
