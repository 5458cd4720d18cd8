/* A library that test plugins can depend on and that the loader will not
 * find at run time: it never sits on the search path. */
int DvrVanishingAnswer(void) { return 42; }
