Feature: Aggregation

  Scenario: The ten aggregate functions over one list of rows
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2, 3, 4, null] AS x
      RETURN count(*) AS rows, count(x) AS c, sum(x) AS s, avg(x) AS a, min(x) AS lo, max(x) AS hi,
             collect(x) AS xs, percentileDisc(x, 0.5) AS pd, percentileCont(x, 0.5) AS pc,
             stDev(x) AS sd, stDevP(x) AS sdp
      """
    Then the result should be, in any order:
      | rows | c | s  | a   | lo | hi | xs           | pd | pc  | sd                 | sdp                |
      | 5    | 4 | 10 | 2.5 | 1  | 4  | [1, 2, 3, 4] | 2  | 2.5 | 1.2909944487358056 | 1.118033988749895  |

  Scenario: Aggregates of no rows without grouping keys give one row
    Given an empty graph
    When executing query:
      """
      MATCH (n) RETURN count(*) AS rows, count(n.x) AS c, sum(n.x) AS s, avg(n.x) AS a,
                       min(n.x) AS lo, max(n.x) AS hi, collect(n.x) AS xs, stDev(n.x) AS sd
      """
    Then the result should be, in any order:
      | rows | c | s | a    | lo   | hi   | xs | sd  |
      | 0    | 0 | 0 | null | null | null | [] | 0.0 |

  Scenario: Aggregates of no rows with a grouping key give no rows
    Given an empty graph
    When executing query:
      """
      MATCH (n) RETURN n.k AS k, count(*) AS c
      """
    Then the result should be empty

  Scenario: Groups come out in the order of their first row and show its key
    Given an empty graph
    When executing query:
      """
      UNWIND [3, 1.0, 3.0, 1, 2, -0.0, 0] AS x RETURN x AS k, count(*) AS c
      """
    Then the result should be, in order:
      | k    | c |
      | 3    | 2 |
      | 1.0  | 2 |
      | 2    | 1 |
      | -0.0 | 2 |

  Scenario: Null keys form one group; lists are keys by their written form
    Given an empty graph
    When executing query:
      """
      UNWIND [null, [1], [1.0], [1], 'a', null, true] AS x RETURN x AS k, count(*) AS c
      """
    Then the result should be, in order:
      | k     | c |
      | null  | 2 |
      | [1]   | 2 |
      | [1.0] | 1 |
      | 'a'   | 1 |
      | true  | 1 |

  Scenario: NaN keys group together
    Given an empty graph
    When executing query:
      """
      UNWIND [0.0 / 0.0, 1, 0.0 / 0.0] AS x WITH x AS k, count(*) AS c RETURN k <> k AS nan, c
      """
    Then the result should be, in order:
      | nan   | c |
      | true  | 2 |
      | false | 1 |

  Scenario: Several grouping keys
    Given an empty graph
    When executing query:
      """
      UNWIND [[1, 'a'], [1, 'b'], [2, 'a'], [1, 'a'], [1.0, 'b']] AS p
      RETURN p[0] AS n, p[1] AS s, count(*) AS c
      """
    Then the result should be, in order:
      | n | s   | c |
      | 1 | 'a' | 2 |
      | 1 | 'b' | 2 |
      | 2 | 'a' | 1 |

  Scenario: DISTINCT aggregates see each value once
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 1.0, 2, null, 2, 3] AS x
      RETURN count(DISTINCT x) AS c, sum(DISTINCT x) AS s, collect(DISTINCT x) AS xs, avg(DISTINCT x) AS a
      """
    Then the result should be, in any order:
      | c | s | xs        | a   |
      | 3 | 6 | [1, 2, 3] | 2.0 |

  Scenario: Sums stay integers over integers and become floats with one float
    Given an empty graph
    When executing query:
      """
      UNWIND [['ints', 1, 2], ['mixed', 1, 2.5], ['wrapping', 9223372036854775807, 1]] AS p
      UNWIND p[1..] AS x
      RETURN p[0] AS kind, sum(x) AS s
      """
    Then the result should be, in order:
      | kind       | s                    |
      | 'ints'     | 3                    |
      | 'mixed'    | 3.5                  |
      | 'wrapping' | -9223372036854775808 |

  Scenario: min and max order values of different types by the total order
    Given an empty graph
    When executing query:
      """
      UNWIND ['b', 1, 'a', 2.5, true] AS x RETURN min(x) AS lo, max(x) AS hi
      """
    Then the result should be, in any order:
      | lo  | hi  |
      | 'a' | 2.5 |

  Scenario: min keeps the first of equal values
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 1.0] AS x RETURN min(x) AS lo, max(x) AS hi
      """
    Then the result should be, in any order:
      | lo | hi |
      | 1  | 1  |

  Scenario: sum over a string is a type error
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 'a'] AS x RETURN sum(x) AS s
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  Scenario: avg over a boolean is a type error
    Given an empty graph
    When executing query:
      """
      UNWIND [1, true] AS x RETURN x > 0 AS k, avg(x) AS a
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  Scenario: Aggregates inside larger expressions
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2, 3] AS x RETURN count(*) + 1 AS c, sum(x) * 2 AS s, {total: sum(x), n: count(x)} AS m,
                                   max(x) - min(x) AS spread
      """
    Then the result should be, in any order:
      | c | s  | m                 | spread |
      | 4 | 12 | {total: 6, n: 3}  | 2      |

  Scenario: A grouping key used inside an aggregate's expression
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2, 2, 3, 3, 3] AS x RETURN x, x * count(*) AS total
      """
    Then the result should be, in order:
      | x | total |
      | 1 | 1     |
      | 2 | 4     |
      | 3 | 9     |

  Scenario: ORDER BY over aggregates
    Given an empty graph
    When executing query:
      """
      UNWIND ['a', 'b', 'b', 'c', 'c', 'c'] AS x RETURN x, count(*) AS c ORDER BY c DESC, x LIMIT 2
      """
    Then the result should be, in order:
      | x   | c |
      | 'c' | 3 |
      | 'b' | 2 |

  Scenario: ORDER BY an aggregate that is not returned
    Given an empty graph
    When executing query:
      """
      UNWIND ['a', 'b', 'b'] AS x WITH x, count(*) AS c ORDER BY c RETURN x
      """
    Then the result should be, in order:
      | x   |
      | 'a' |
      | 'b' |

  Scenario: A LIMIT above the aggregation still aggregates every row
    Given an empty graph
    When executing query:
      """
      UNWIND range(1, 100) AS x RETURN sum(x) AS s LIMIT 1
      """
    Then the result should be, in any order:
      | s    |
      | 5050 |

  Scenario: WITH aggregation then filtering on the aggregate
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 1, 2, 3, 3, 3] AS x WITH x, count(*) AS c WHERE c > 1 RETURN x, c
      """
    Then the result should be, in order:
      | x | c |
      | 1 | 2 |
      | 3 | 3 |

  Scenario: An error of the input surfaces before any row
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2, 0] AS x RETURN x, count(10 / x) AS c
      """
    Then a ArithmeticError should be raised at runtime: DivisionByZero

  Scenario: Percentiles refuse a fraction outside 0 to 1
    Given an empty graph
    When executing query:
      """
      UNWIND [1, 2] AS x RETURN percentileCont(x, 1.5) AS p
      """
    Then an ArgumentError should be raised at runtime: NumberOutOfRange

  Scenario: Aggregating nodes and relationships groups them by identity
    Given an empty graph
    And having executed:
      """
      CREATE (a:P {name: 'a'})-[:T]->(b:P {name: 'b'}), (a)-[:T]->(c:P {name: 'c'}), (b)-[:T]->(c)
      """
    When executing query:
      """
      MATCH (x:P)-[:T]->(y) RETURN x.name AS x, count(y) AS out, collect(y.name) AS ys ORDER BY x
      """
    Then the result should be, in order:
      | x   | out | ys         |
      | 'a' | 2   | ['b', 'c'] |
      | 'b' | 1   | ['c']      |

  Scenario: Counting relationships, each loop and each relationship of a repeated type once
    Given an empty graph
    And having executed:
      """
      CREATE (a:N {k: 1})-[:T]->(b:N {k: 2}), (b)-[:T]->(a), (a)-[:T]->(a), (b)-[:U]->(b)
      """
    When executing query:
      """
      MATCH (x)-[r]->(y) RETURN count(*) AS out, count(DISTINCT y) AS targets
      """
    Then the result should be, in any order:
      | out | targets |
      | 4   | 2       |

  Scenario: Undirected and repeated types count a loop once per start
    Given an empty graph
    And having executed:
      """
      CREATE (a:N)-[:T]->(a), (a)-[:T]->(b:N)
      """
    When executing query:
      """
      MATCH (x)-[:T|T]-(y) RETURN count(*) AS c
      """
    Then the result should be, in any order:
      | c |
      | 3 |

  Scenario: Two hops never walk back over the first relationship
    Given an empty graph
    And having executed:
      """
      CREATE (a:N {name: 'a'})-[:T]->(m:N {name: 'm'}), (b:N {name: 'b'})-[:T]->(m), (m)-[:T]->(m)
      """
    When executing query:
      """
      MATCH (x)-[r1:T]->(y)<-[r2:T]-(z) RETURN count(*) AS c
      """
    Then the result should be, in any order:
      | c |
      | 6 |

  Scenario: Two hops grouped by a property of the end node
    Given an empty graph
    And having executed:
      """
      CREATE (a:N {k: 1})-[:T]->(m:N {k: 2}), (m)-[:T]->(c:N {k: 1.0}), (m)-[:T]->(d:N), (a)-[:T]->(d)
      """
    When executing query:
      """
      MATCH (x)-[:T]-(y)-[:T]-(z) RETURN z.k AS k, count(*) AS c ORDER BY c DESC, k
      """
    Then the result should be, in order:
      | k    | c |
      | 1.0  | 5 |
      | null | 3 |
      | 2    | 2 |

  Scenario: Aggregates over the end nodes of one hop, grouped by the start
    Given an empty graph
    And having executed:
      """
      CREATE (a:P {name: 'a'})-[:K {w: 1}]->(b:P {name: 'b', age: 30}), (a)-[:K {w: 1.0}]->(c:P {name: 'c', age: 40}),
             (b)-[:K {w: '1'}]->(c), (c)-[:K]->(d:P {name: 'd'})
      """
    When executing query:
      """
      MATCH (x:P)-[r:K]->(y) RETURN x.name AS x, count(*) AS n, sum(y.age) AS s, avg(y.age) AS a,
                                    collect(y.name) AS ys, count(DISTINCT r.w) AS ws ORDER BY x
      """
    Then the result should be, in order:
      | x   | n | s  | a    | ys         | ws |
      | 'a' | 2 | 70 | 35.0 | ['b', 'c'] | 1  |
      | 'b' | 1 | 40 | 40.0 | ['c']      | 1  |
      | 'c' | 1 | 0  | null | ['d']      | 0  |

  Scenario: A sum over a text on the end nodes is a type error
    Given an empty graph
    And having executed:
      """
      CREATE (:P)-[:K]->(:P {age: 'old'})
      """
    When executing query:
      """
      MATCH (x:P)-[:K]->(y) RETURN sum(y.age) AS s
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  Scenario: Two aggregates over one hop combined by arithmetic, end nodes tested for labels
    Given an empty graph
    And having executed:
      """
      CREATE (a:P {k: 1})-[:K]->(:Q:R {x: 3}), (a)-[:K]->(:Q:R {x: 4}), (a)-[:K]->(:Q {x: 100}),
             (b:P {k: 2})-[:K]->(:Q:R {x: 2}), (b)-[:K]->(:Q:R {x: 0.5})
      """
    When executing query:
      """
      MATCH (p:P)-[:K]->(q:Q:R) RETURN p.k AS k, sum(q.x) / max(q.x) AS d, sum(q.x) - min(q.x) AS m,
                                       max(q.x) * 2 AS t ORDER BY k
      """
    Then the result should be, in order:
      | k | d    | m   | t   |
      | 1 | 1    | 4   | 8   |
      | 2 | 1.25 | 2.0 | 4   |

  Scenario: An aggregate arithmetic that fails raises its error
    Given an empty graph
    And having executed:
      """
      CREATE (:P)-[:K]->(:Q {x: 3}), (:P)-[:K]->(:Q {x: 0})
      """
    When executing query:
      """
      MATCH (p:P)-[:K]->(q:Q) RETURN sum(q.x) / min(q.x) AS d
      """
    Then an ArithmeticError should be raised at runtime: DivisionByZero
