// Does nothing: the project exists for its retained variables.
