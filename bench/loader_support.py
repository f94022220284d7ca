"""What the connection loaders (connections.py, tls_connections.py) share:
how they print a figure and how they raise their own descriptor limit."""

import resource

# Descriptors a loader needs besides the connections (standard streams, the
# selector, the probe's socket, Python's own files).
SPARE_DESCRIPTORS = 64


def show(label, value):
    print("%-44s %s" % (label, value), flush=True)


def raise_descriptor_limit(count):
    """Raises RLIMIT_NOFILE for `count` connections; returns how many fit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    needed = count + SPARE_DESCRIPTORS
    target = needed if hard == resource.RLIM_INFINITY else min(needed, hard)
    if target > soft:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    soft = max(soft, target)
    show("loader descriptor limit (soft/hard)", "%d / %s" % (soft, hard))
    if soft < needed:
        fitting = max(0, soft - SPARE_DESCRIPTORS)
        show("loader CANNOT open all connections",
             "hard limit %s: %d connections instead of %d" % (hard, fitting, count))
        return fitting
    return count
