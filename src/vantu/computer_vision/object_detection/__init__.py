"""Object detection: algorithm-side tools and the task worker."""
