#!/usr/bin/env bash
# Starts the system services that tests talk to, when they are not running yet.
# (No test needs one yet.)
set -euo pipefail
exit 0
