#!/usr/bin/env bash
# Starts, on loopback ports, every server the test suite needs. None yet: the connector
# tests that need servers come with their modules.
set -euo pipefail
exit 0
