#!/bin/sh
exec logger -t k3s
