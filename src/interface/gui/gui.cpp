// placeholder until the screens land
