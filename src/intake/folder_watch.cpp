// placeholder until the watcher lands
