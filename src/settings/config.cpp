// placeholder until the settings store lands
