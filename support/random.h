// Uniform random integers.
#pragma once

// A uniformly drawn number in [a, b] (the bounds may come in either order).
// The generator is per thread and seeded once per process from the time,
// the process id and the thread: a forked child reseeds on its first draw,
// so children never repeat their parent's numbers.
int RandomInRange(int a, int b);
