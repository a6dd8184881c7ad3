"""The host's step between the two commands of a two-phase plan."""

PHASE1_IDS = "{{phase1.ids}}"


def substitute(value, ids):
    """The phase-2 command with the ids of phase 1 in place of the marker."""
    if value == PHASE1_IDS:
        return list(ids)
    if isinstance(value, dict):
        return {k: substitute(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, ids) for v in value]
    return value
