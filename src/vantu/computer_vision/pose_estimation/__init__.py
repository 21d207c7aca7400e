"""Pose estimation: the served-algorithm client and its media helpers."""
