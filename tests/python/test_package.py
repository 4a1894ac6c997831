import quorvale


def test_package_imports():
    assert quorvale.__version__
