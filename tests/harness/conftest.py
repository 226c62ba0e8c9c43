"""Fixtures for the FFI harness's own tests.

tests/conftest.py puts the host build's harness directory on the path, where the
qor_ffi_harness and qor_ffi_harness_selftest targets put their modules.
"""

import importlib

import pytest


def _import(name):
    try:
        return importlib.import_module(name)
    except ImportError as error:
        pytest.fail(f"cannot import {name} ({error}); build the host build (tools/build), "
                    f"or point QOR_HOST_BUILD_DIR at one")


@pytest.fixture(scope="session")
def harness():
    return _import("qor_ffi_harness")


@pytest.fixture(scope="session")
def handlers():
    return _import("qor_ffi_harness_selftest").get_registrations()


@pytest.fixture(scope="session")
def selftest():
    return _import("qor_ffi_harness_selftest")


@pytest.fixture(autouse=True)
def _default_stream(harness):
    harness.set_stream(0)
    harness.set_stream_error(None)
    yield
    harness.set_stream(0)
    harness.set_stream_error(None)
