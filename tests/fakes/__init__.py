"""Local fake services for the tests (127.0.0.1 only)."""
