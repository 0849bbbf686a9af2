#!/usr/bin/env python3
"""What a screen reader learns of one program's windows over AT-SPI.

    atspi_names.py PID [SECONDS]

Finds the application of process PID on the accessibility bus (waiting up to
SECONDS, default 20, for it to register) and prints one line per accessible
object of its showing windows, depth first:

    <depth> <role>\t<name>\t<labelled by>\t<column headers>\t<extents>\t<states>

"labelled by" holds the names of the objects the LABELLED_BY relation points
at, joined by "|"; "column headers" the names of a table's column headers
(a tree is a table to AT-SPI); "extents" the object's place on the screen as
"x,y,width,height"; "states" "focusable" when the object can take the focus.
Exit status 0 when the application was found,
2 when not (or the bus is not there), with the reason on standard error.
"""
import sys
import time

try:
    import pyatspi
except ImportError as e:  # python3-pyatspi
    print(f"atspi_names: {e}", file=sys.stderr)
    sys.exit(2)

MAX_DEPTH = 12
MAX_CHILDREN = 64  # a tree's rows: the first ones say enough


def clean(text):
    return (text or "").replace("\t", " ").replace("\n", " ")


def labelled_by(acc):
    names = []
    try:
        for rel in acc.getRelationSet():
            if rel.getRelationType() != pyatspi.RELATION_LABELLED_BY:
                continue
            for i in range(rel.getNTargets()):
                names.append(clean(rel.getTarget(i).name))
    except Exception:
        pass
    return "|".join(names)


def column_headers(acc):
    try:
        table = acc.queryTable()
    except NotImplementedError:
        return ""
    except Exception:
        return ""
    names = []
    for c in range(table.nColumns):
        header = None
        try:
            header = table.getColumnHeader(c)
        except Exception:
            pass
        text = clean(header.name) if header is not None else ""
        if not text:
            try:
                text = clean(table.getColumnDescription(c))
            except Exception:
                text = ""
        names.append(text)
    return "|".join(names)


def extents(acc):
    try:
        e = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        return f"{e.x},{e.y},{e.width},{e.height}"
    except Exception:
        return ""


def states(acc):
    try:
        return "focusable" if acc.getState().contains(pyatspi.STATE_FOCUSABLE) else ""
    except Exception:
        return ""


def walk(acc, depth, out):
    if acc is None or depth > MAX_DEPTH:
        return
    try:
        role = acc.getRoleName().replace(" ", "_")
        name = clean(acc.name)
    except Exception:
        return
    out.append(f"{depth} {role}\t{name}\t{labelled_by(acc)}\t{column_headers(acc)}"
               f"\t{extents(acc)}\t{states(acc)}")
    try:
        count = min(acc.childCount, MAX_CHILDREN)
    except Exception:
        return
    for i in range(count):
        try:
            child = acc.getChildAtIndex(i)
        except Exception:
            continue
        walk(child, depth + 1, out)


def find_app(pid):
    desktop = pyatspi.Registry.getDesktop(0)
    for i in range(desktop.childCount):
        try:
            app = desktop.getChildAtIndex(i)
            if app is not None and app.get_process_id() == pid:
                return app
        except Exception:
            continue
    return None


def main():
    if len(sys.argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    pid = int(sys.argv[1])
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20.0
    end = time.monotonic() + seconds
    app = None
    while app is None:
        try:
            app = find_app(pid)
        except Exception as e:
            print(f"atspi_names: no accessibility bus: {e}", file=sys.stderr)
            return 2
        if app is None:
            if time.monotonic() > end:
                print(f"atspi_names: process {pid} is not on the accessibility bus",
                      file=sys.stderr)
                return 2
            time.sleep(0.1)
    out = []
    for i in range(app.childCount):
        window = app.getChildAtIndex(i)
        try:
            if not window.getState().contains(pyatspi.STATE_SHOWING):
                continue
        except Exception:
            continue
        walk(window, 0, out)
    print("\n".join(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
