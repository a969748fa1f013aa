"""The safety checks judge the code a call can run, not all the code of the
classes it touches.

A language-model script keeps a corpus object, whose class's __init__ reads
its data file, and a torch model at module level; its evaluate() reads the
corpus and calls a method of the model. Reading an attribute of an object,
or calling a method on it, runs none of its class's construction, so such a
call goes out; a call that builds a corpus, starts one over, or calls a
method that writes a file stays here. Each program of several files runs
without `overflow()` and under "always" with the stand-in client and must
print the same; the main script reports on stderr where each call ran (see
test_program_reach).
"""


import pytest

from tests.overflow.test_program_reach import run
from tests.overflow.test_writeback_reach import program_folders

MODULES = {
    "text.txt": """
        the cat sat on the mat
        the dog ate the cat
    """,
    "lm_data.py": """
        import os
        from dataclasses import dataclass


        class Dictionary:
            def __init__(self):
                self.word2idx = {}
                self.idx2word = []

            def add_word(self, word):
                if word not in self.word2idx:
                    self.idx2word.append(word)
                    self.word2idx[word] = len(self.idx2word) - 1
                return self.word2idx[word]

            def __len__(self):
                return len(self.idx2word)


        class Corpus:
            def __init__(self, path):
                self.path = path
                self.dictionary = Dictionary()
                self.train = self.tokenize(path)

            def tokenize(self, path):
                assert os.path.exists(path)
                ids = []
                with open(path, "r", encoding="utf8") as f:
                    for line in f:
                        for word in line.split() + ["<eos>"]:
                            ids.append(self.dictionary.add_word(word))
                return ids

            def vocab_size(self):
                return len(self.dictionary)

            def save_vocab(self, path):
                with open(path, "w") as fh:
                    fh.write(" ".join(self.dictionary.idx2word))
                return len(self.dictionary)

            def reload(self):
                self.__init__(self.path)
                return len(self.train)

            def fresh(self):
                return type(self)(self.path)

            @classmethod
            def from_file(cls, path):
                return cls(path)


        @dataclass
        class Settings:
            path: str
            scale: float = 0.5

            def __post_init__(self):
                with open(self.path) as fh:
                    self.words = len(fh.read().split())
    """,
    "lm_model.py": """
        import torch
        import torch.nn as nn


        class RNNModel(nn.Module):
            def __init__(self, ntoken, ninp, nhid):
                super(RNNModel, self).__init__()
                self.encoder = nn.Embedding(ntoken, ninp)
                self.rnn = nn.GRU(ninp, nhid)
                self.decoder = nn.Linear(nhid, ntoken)
                self.nhid = nhid

            def forward(self, input, hidden):
                output, hidden = self.rnn(self.encoder(input), hidden)
                return self.decoder(output), hidden

            def init_hidden(self, bsz):
                weight = next(self.parameters())
                return weight.new_zeros(1, bsz, self.nhid)
    """,
}

CORPUS = """
        import numpy as np
        from lm_data import Corpus, Settings

        corpus = Corpus("text.txt")
        x = np.arange(12.0).reshape(6, 2) / 10
"""

LM = """
        import torch
        import lm_data
        import lm_model

        torch.manual_seed(0)
        corpus = lm_data.Corpus("text.txt")
        model = lm_model.RNNModel(len(corpus.dictionary), 8, 8)
        model.eval()
        x = torch.tensor(corpus.train[:6]).view(3, 2)
"""

# name: (main script, whether its one function, evaluate, goes out)
PROGRAMS = {
    # The language-model script: the corpus read, a method of the model
    # called; no construction runs in the call.
    "lm-reads-corpus-calls-model": (LM + """

        def evaluate(x):
            tag("evaluate")
            n = len(corpus.dictionary)
            with torch.no_grad():
                h = model.init_hidden(x.size(1))
                out, h = model(x, h)
            return round(float(out.sum()), 4), n


        print(evaluate(x), evaluate(x[:2]))
    """, True),
    "lm-reads-corpus": (LM + """

        def evaluate(x):
            tag("evaluate")
            return len(corpus.dictionary) + int(torch.sum(x))


        print(evaluate(x))
    """, True),
    "lm-calls-model": (LM + """

        def evaluate(x):
            tag("evaluate")
            with torch.no_grad():
                h = model.init_hidden(x.size(1))
                out, h = model(x, h)
            return round(float(out.sum()), 4)


        print(evaluate(x))
    """, True),
    # A method of the object the call has, with no effect.
    "calls-method-of-corpus": (CORPUS + """

        def evaluate(x):
            tag("evaluate")
            return round(float(np.sum(x @ x.T)) * corpus.vocab_size(), 4)


        print(evaluate(x), evaluate(x * 2))
    """, True),
    # A dataclass's __post_init__ runs only where its object is built.
    "reads-dataclass-built-from-file": (CORPUS + """
        settings = Settings("text.txt")


        def evaluate(x):
            tag("evaluate")
            return round(float(np.sum(x @ x.T)) * settings.scale * settings.words, 4)


        print(evaluate(x))
    """, True),
    # Code that does run a construction reading the file, or a method that
    # writes one, keeps the call here.
    "builds-corpus": (CORPUS + """

        def evaluate(x):
            tag("evaluate")
            c = Corpus("text.txt")
            return round(float(np.sum(x @ x.T)) * len(c.dictionary), 4)


        print(evaluate(x))
    """, False),
    "builds-settings": (CORPUS + """

        def evaluate(x):
            tag("evaluate")
            return round(float(np.sum(x @ x.T)) * Settings("text.txt").words, 4)


        print(evaluate(x))
    """, False),
    "calls-method-writing-a-file": (CORPUS + """

        def evaluate(x):
            tag("evaluate")
            return round(float(np.sum(x @ x.T)) * corpus.save_vocab("vocab.txt"), 4)


        print(evaluate(x), open("vocab.txt").read())
    """, False),
    "starts-corpus-over": (CORPUS + """

        def evaluate(x):
            tag("evaluate")
            return round(float(np.sum(x @ x.T)) * corpus.reload(), 4)


        print(evaluate(x))
    """, False),
    "builds-from-its-class": (CORPUS + """

        def evaluate(x):
            tag("evaluate")
            return round(float(np.sum(x @ x.T)) * len(corpus.fresh().train), 4)


        print(evaluate(x))
    """, False),
    "builds-by-class-method": (CORPUS + """

        def evaluate(x):
            tag("evaluate")
            return round(float(np.sum(x @ x.T)) * len(corpus.from_file("text.txt").train), 4)


        print(evaluate(x))
    """, False),
}


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    return program_folders(tmp_path_factory.mktemp("safety_walk_runs"), MODULES, PROGRAMS, lambda folder, name: run(folder, None))


@pytest.mark.parametrize("name", list(PROGRAMS))
def test_judged_on_the_code_the_call_runs(programs, name):
    if name.startswith("lm-"):
        pytest.importorskip("torch")
    folder, (expected, _, expected_other) = programs(name)
    goes_out = PROGRAMS[name][1]
    out, where, other = run(folder, "always")
    assert out == expected
    # Nothing on stderr the program did not print (no fallback warning).
    assert other == expected_other
    assert set(where.get("evaluate", ())) == {"remote" if goes_out else "local"}, where
