"""Estimators fitted inside an offloaded call come back into the caller's own.

An instance whose pickled state is its own dictionary (a scikit-learn
estimator: its __getstate__ only adds a version tag that its __setstate__
takes out again) is written back attribute by attribute, as a plain instance
is: attributes created, rebound and deleted, the estimators it holds (a
pipeline's steps, a search's estimator) as the caller's own objects, and
those the run made (a search's best estimator, a fitted model's arrays) as
new ones. Each case is a small program of several files (estimators in one
module, the fitting helpers in another, the main script) run without
`overflow()` and under each policy: it must print the same with nothing
more on standard error (a result refused after the run prints a warning,
and the run then repeats here), and its calls are seen going out ("PID
<name> <pid>" on standard error).

A class whose __getstate__ leaves an attribute out is not written back this
way: it stays as before (here, its copy being unlike it).
"""

import pytest

pytest.importorskip("sklearn")

from tests.overflow.test_writeback_reach import TAGGING, program_folders, run_by_name  # noqa: E402

MODULES = {
    "tagging.py": TAGGING,
    "models.py": """
        import numpy as np
        from sklearn.linear_model import LogisticRegression, SGDClassifier
        from sklearn.model_selection import GridSearchCV
        from sklearn.pipeline import Pipeline
        from sklearn.preprocessing import StandardScaler


        def pipeline():
            return Pipeline([("scale", StandardScaler()), ("clf", LogisticRegression())])


        def sgd():
            return SGDClassifier(random_state=0, max_iter=5, tol=None)


        def search():
            return GridSearchCV(LogisticRegression(), {"tol": [1e-4, 1e-2], "fit_intercept": [True, False]}, cv=3)


        def data(seed=0, n=60):
            rng = np.random.RandomState(seed)
            X = rng.rand(n, 3)
            return X, (X[:, 0] + 0.3 * X[:, 1] > 0.6).astype(int)


        class CachedScorer:
            # Its pickled state leaves the cache out.
            def __init__(self, w):
                self.w = np.asarray(w, dtype=float)
                self._cache = {}
                self.calls = 0

            def __getstate__(self):
                state = self.__dict__.copy()
                del state["_cache"]
                return state

            def __setstate__(self, state):
                self.__dict__.update(state)
                self._cache = {}

            def score(self, X):
                return X @ self.w


        class Tally:
            # A plain object, with no pickling hook of its own.
            def __init__(self):
                self.seen = 0

            def add(self, n):
                self.seen += n
    """,
    "fitting.py": """
        import numpy as np
        from tagging import tag


        def fit_model(est, X, y):
            tag("fit_model")
            est.fit(np.asarray(X), y)


        def fit_batch(clf, X, y, classes):
            tag("fit_batch")
            clf.partial_fit(np.asarray(X), y, classes=classes)
            return clf


        def compute_accuracy(est, X, y):
            tag("compute_accuracy")
            return float(np.mean(est.predict(np.asarray(X)) == y))


        def compute_scores(scorer, X):
            tag("compute_scores")
            return np.round(scorer.score(np.asarray(X)), 6).tolist()


        def compute_tally(X, tally):
            tag("compute_tally")
            tally.add(len(X))
            return float(np.sum(np.asarray(X)))


        def compute_scaled(scorer, X, k):
            tag("compute_scaled")
            scorer.w = scorer.w * k
            scorer.calls += 1
            return float(np.sum(np.asarray(X) @ scorer.w))
    """,
}

# name: (main script, {function: where each of its calls must run}).
PROGRAMS = {
    # A plain object passed as an argument and changed by the call keeps the
    # call here, as before: only instances with a pickling hook of their own
    # whose state is still their dictionary are written back this way.
    "plain-object-changed": ("""
        import models
        import fitting

        X, _ = models.data()
        tally = models.Tally()
        print(fitting.compute_tally(X[:5], tally), fitting.compute_tally(X[:7], tally), tally.seen)
    """, {"compute_tally": "local"}),
    # The pipeline's steps stay the caller's own estimators, fitted.
    "pipeline-fit": ("""
        import numpy as np
        import fitting
        import models

        X, y = models.data()
        p = models.pipeline()
        scale, clf = p.steps[0][1], p.steps[1][1]
        fitting.fit_model(p, X, y)
        print(p.steps[0][1] is scale, p.named_steps["clf"] is clf, scale.mean_.round(6).tolist())
        print(clf.coef_.round(6).tolist(), p.predict(X[:8]).tolist(), hasattr(p, "n_features_in_"))
    """, {"fit_model": "remote"}),
    # Each batch goes on from the state the one before left.
    "partial-fit": ("""
        import numpy as np
        import fitting
        import models

        clf = models.sgd()
        for seed in range(3):
            X, y = models.data(seed, 30)
            got = fitting.fit_batch(clf, X, y, np.array([0, 1]))
            print(got is clf, clf.coef_.round(6).tolist(), clf.intercept_.round(6).tolist(), clf.t_)
        coef = clf.coef_
        print(clf.predict(models.data(9)[0][:8]).tolist(), clf.coef_ is coef)
    """, {"fit_batch": "remote"}),
    # The best estimator is made by the run; the estimator searched is the
    # caller's, left unfitted as the search leaves it.
    "grid-search": ("""
        import fitting
        import models

        X, y = models.data()
        s = models.search()
        base = s.estimator
        fitting.fit_model(s, X, y)
        best = s.best_estimator_
        print(s.estimator is base, hasattr(base, "coef_"), s.best_params_, best is not base)
        print(best.coef_.round(6).tolist(), s.predict(X[:8]).tolist(), round(float(s.best_score_), 6))
        print(sorted(k for k in s.cv_results_ if not k.endswith("_time")))
    """, {"fit_model": "remote"}),
    # A call that only reads a fitted estimator goes out and leaves it as it
    # was, arrays and all.
    "read-only": ("""
        import fitting
        import models

        X, y = models.data()
        p = models.pipeline().fit(X, y)
        coef = p.named_steps["clf"].coef_
        print(fitting.compute_accuracy(p, X, y), fitting.compute_accuracy(p, X[::2], y[::2]))
        print(p.named_steps["clf"].coef_ is coef)
    """, {"compute_accuracy": "remote"}),
    # A class whose pickled state leaves its cache out: its copy would
    # differ from it, so even a call that only reads it stays here, as
    # before.
    "dropped-cache-read": ("""
        import models
        import fitting

        X, _ = models.data()
        scorer = models.CachedScorer([1.0, 2.0, 3.0])
        scorer._cache["k"] = 1
        print(fitting.compute_scores(scorer, X[:4]), scorer._cache)
    """, {"compute_scores": "local"}),
}

# A class whose pickled state leaves its cache out, changed by the call: its
# copy where the call ran had no cache, so what the run left cannot be
# written back attribute by attribute; the program still prints as without
# overflow() (the cache kept), wherever the call ends up running.
CHANGED_CACHE = """
    import models
    import fitting

    X, _ = models.data()
    scorer = models.CachedScorer([1.0, 2.0, 3.0])
    scorer._cache["k"] = 1
    print(fitting.compute_scaled(scorer, X[:4], 2.0), scorer.w.tolist(), scorer.calls, scorer._cache)
"""


run = run_by_name


@pytest.fixture(scope="module")
def programs(tmp_path_factory):
    table = dict(PROGRAMS)
    table["dropped-cache-changed"] = (CHANGED_CACHE, {})
    return program_folders(tmp_path_factory.mktemp("estimators"), MODULES, table, lambda folder, name: run(folder, None))


@pytest.mark.parametrize("policy", ["always", "auto"])
@pytest.mark.parametrize("name", list(PROGRAMS))
def test_fitted_estimators_come_back_into_the_callers(programs, name, policy):
    folder, (expected, expected_where, expected_other) = programs(name)
    out, where, other = run(folder, policy)
    assert out == expected
    # Nothing on stderr the program did not print: no refused result, no
    # warning, no second run.
    assert other == expected_other
    for fn, place in PROGRAMS[name][1].items():
        assert set(where.get(fn, ())) == {place}, (fn, where)
        assert len(where[fn]) == len(expected_where[fn]), (fn, where)


def test_a_class_that_pickles_less_than_its_attributes_keeps_its_own(programs):
    folder, (expected, _, _) = programs("dropped-cache-changed")
    out, where, _ = run(folder, "always")
    assert out == expected
    assert where.get("compute_scaled", [])[-1:] == ["local"], where
