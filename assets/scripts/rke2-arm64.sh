#!/bin/bash
echo "RKE2 not supported on ARM64"
exit 1
