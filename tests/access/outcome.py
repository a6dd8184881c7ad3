"""What a planning call gives a caller: None when it plans, else the message."""


def outcome_of(call):
    try:
        call()
    except RuntimeError as err:
        return str(err)
    return None
