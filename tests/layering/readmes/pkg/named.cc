// Named in its README.
