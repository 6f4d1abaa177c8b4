// placeholder until the service client lands
