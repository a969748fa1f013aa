"""Importable user code for the wrapper pickling tests."""


def heavy_sum(values):
    return sum(values)


class Trainer:
    steps = 0

    def fit(self):
        self.steps += 1
        return self.steps
