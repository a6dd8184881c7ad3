"""velmora_py: a query and command planner for a model-based data layer.

The planner itself is the compiled `velmora_py._core`; this package re-exports
it and adds the host kit: `velmora_py.sql.Runner`, which runs plans on a DB-API
connection, and the `python -m velmora_py explain` command.
"""

from velmora_py._core import (
    ComputeError,
    ContextRequired,
    GqlParseError,
    PermissionDenied,
    Registry,
    Text2QueryRefused,
    UnsupportedError,
    ValidationError,
    VelmoraError,
    system_context,
)

__all__ = [
    "ComputeError",
    "ContextRequired",
    "GqlParseError",
    "PermissionDenied",
    "Registry",
    "Text2QueryRefused",
    "UnsupportedError",
    "ValidationError",
    "VelmoraError",
    "system_context",
]
