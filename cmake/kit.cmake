# Filled in by the work on the plugin author's kit.
