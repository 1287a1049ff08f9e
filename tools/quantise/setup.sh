#!/usr/bin/env bash
# Installs what the quantiser needs; it runs with /usr/bin/python3.
set -euo pipefail
sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd=sudo
$sudo_cmd apt-get update
DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y python3-onnx python3-numpy python3-pil
