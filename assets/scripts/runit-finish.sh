#!/bin/sh
# @@NOTSTANDARD@@
/opt/oskava/bin/stop-k3s-sensor-cluster.sh
runit-service-finish
