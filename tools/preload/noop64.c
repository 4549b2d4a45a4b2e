/* libgrebe-run64.so: what a 64-bit program started under `grebe run` gets
 * in place of libgrebe.so and the helper.  It contains nothing and does
 * nothing; the program runs as it would without grebe run. */
