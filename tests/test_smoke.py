def test_import():
    import kestrin.overflow  # noqa: F401
