"""Stand-in for the master's top-level package: what the handlers module needs of it."""
