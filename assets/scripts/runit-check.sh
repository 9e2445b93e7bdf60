#!/bin/sh
set -e
timeout --preserve-status 3m bash -c 'until kubectl wait --for=condition=Ready nodes --all --timeout=1s; do sleep 1; done'
