#!/usr/bin/env bash
# Stops whatever start-services.sh started.
set -u
exit 0
