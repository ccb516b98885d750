Feature: Aggregation over node scans

  Background:
    Given an empty graph
    And having executed:
      """
      CREATE (:P {city: 'Oslo', age: 30, score: 1.5}),
             (:P {city: 'Rome', age: 40}),
             (:P {city: 'Oslo', age: 50, score: 2.5}),
             (:P {age: 20}),
             (:P {city: null, score: 3}),
             (:Q {city: 'Oslo', age: 99})
      """

  Scenario: Counts, sums, averages and extremes of a label's nodes
    When executing query:
      """
      MATCH (n:P) RETURN count(*) AS rows, count(n) AS nodes, count(n.age) AS ages, sum(n.age) AS total,
                         avg(n.age) AS mean, min(n.age) AS lo, max(n.age) AS hi, sum(n.score) AS scores
      """
    Then the result should be, in any order:
      | rows | nodes | ages | total | mean | lo | hi | scores |
      | 5    | 5     | 4    | 140   | 35.0 | 20 | 50 | 7.0    |

  Scenario: Grouped by one property, groups in scan order, missing and null keys together
    When executing query:
      """
      MATCH (n:P) RETURN n.city AS city, count(*) AS c, avg(n.age) AS a, max(n.score) AS s
      """
    Then the result should be, in any order:
      | city   | c | a    | s    |
      | 'Oslo' | 2 | 40.0 | 2.5  |
      | 'Rome' | 1 | 40.0 | null |
      | null   | 2 | 20.0 | 3    |

  Scenario: Grouped by two properties
    When executing query:
      """
      MATCH (n) RETURN n.city AS city, n.age > 35 AS old, count(*) AS c ORDER BY city, old
      """
    Then the result should be, in order:
      | city   | old   | c |
      | 'Oslo' | false | 1 |
      | 'Oslo' | true  | 2 |
      | 'Rome' | true  | 1 |
      | null   | false | 1 |
      | null   | null  | 1 |

  Scenario: A filter over the scan narrows the nodes first
    When executing query:
      """
      MATCH (n:P) WHERE n.age >= 30 RETURN n.city AS city, sum(n.age) AS total ORDER BY total
      """
    Then the result should be, in order:
      | city   | total |
      | 'Rome' | 40    |
      | 'Oslo' | 80    |

  Scenario: A filter that fails for a node fails the query
    When executing query:
      """
      MATCH (n:P) WHERE n.age / 0 > 1 RETURN count(*) AS c
      """
    Then a ArithmeticError should be raised at runtime: DivisionByZero

  Scenario: A label no node carries gives one row without keys and none with keys
    When executing query:
      """
      MATCH (n:Nobody) RETURN count(*) AS c, sum(n.age) AS s, avg(n.age) AS a, min(n.age) AS lo
      """
    Then the result should be, in any order:
      | c | s | a    | lo   |
      | 0 | 0 | null | null |

  Scenario: Grouping over a label no node carries gives no rows
    When executing query:
      """
      MATCH (n:Nobody) RETURN n.city AS city, count(*) AS c
      """
    Then the result should be empty

  Scenario: A property no node ever had
    When executing query:
      """
      MATCH (n) RETURN n.never AS k, count(n.never) AS c, sum(n.never) AS s, max(n.never) AS m
      """
    Then the result should be, in any order:
      | k    | c | s | m    |
      | null | 0 | 0 | null |

  Scenario: Integer and float keys of the same number group together
    Given an empty graph
    And having executed:
      """
      UNWIND [2.0, 2, 0, -0.0, 1.5, 1] AS v CREATE (:N {k: v})
      """
    When executing query:
      """
      MATCH (n:N) WITH n.k AS k, count(*) AS c RETURN toInteger(k * 10) AS k, c
      """
    Then the result should be, in any order:
      | k  | c |
      | 20 | 2 |
      | 0  | 2 |
      | 15 | 1 |
      | 10 | 1 |

  Scenario: List keys group by their written form
    Given an empty graph
    And having executed:
      """
      UNWIND [[1, 2], [1.0, 2], [1, 2], '1', 1, true] AS v CREATE (:N {k: v})
      """
    When executing query:
      """
      MATCH (n:N) RETURN n.k AS k, count(*) AS c
      """
    Then the result should be, in any order:
      | k          | c |
      | [1, 2]     | 2 |
      | [1.0, 2]   | 1 |
      | '1'        | 1 |
      | 1          | 1 |
      | true       | 1 |

  Scenario: A sum over a text property is a type error
    Given an empty graph
    And having executed:
      """
      UNWIND [1, 2, 'three'] AS v CREATE (:N {x: v})
      """
    When executing query:
      """
      MATCH (n:N) RETURN sum(n.x) AS s
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType

  Scenario: min and max over mixed kinds follow the total order
    Given an empty graph
    And having executed:
      """
      UNWIND ['b', 1, 'a', 2.5] AS v CREATE (:N {x: v})
      """
    When executing query:
      """
      MATCH (n:N) RETURN min(n.x) AS lo, max(n.x) AS hi, count(n.x) AS c
      """
    Then the result should be, in any order:
      | lo  | hi  | c |
      | 'a' | 2.5 | 4 |

  Scenario: Temporal values stored as properties come back as temporal values
    Given an empty graph
    And having executed:
      """
      UNWIND [date('2021-03-04'), date('2020-01-02')] AS d CREATE (:N {d: d})
      """
    When executing query:
      """
      MATCH (n:N) RETURN min(n.d) AS first, max(n.d) AS last, n.d.year AS y, count(*) AS c ORDER BY y
      """
    Then the result should be, in order:
      | first            | last             | y    | c |
      | '2020-01-02'     | '2020-01-02'     | 2020 | 1 |
      | '2021-03-04'     | '2021-03-04'     | 2021 | 1 |

  Scenario: Sums wrap around like the general path's
    Given an empty graph
    And having executed:
      """
      UNWIND [9223372036854775807, 1] AS v CREATE (:N {x: v})
      """
    When executing query:
      """
      MATCH (n:N) RETURN sum(n.x) AS s
      """
    Then the result should be, in any order:
      | s                    |
      | -9223372036854775808 |

  Scenario: Across block boundaries
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 2500) AS i CREATE (:N {k: i % 3, x: i})
      """
    When executing query:
      """
      MATCH (n:N) RETURN n.k AS k, count(*) AS c, sum(n.x) AS s, min(n.x) AS lo, max(n.x) AS hi
      """
    Then the result should be, in any order:
      | k | c   | s       | lo | hi   |
      | 1 | 834 | 1042917 | 1  | 2500 |
      | 2 | 833 | 1041250 | 2  | 2498 |
      | 0 | 833 | 1042083 | 3  | 2499 |

  Scenario: A float met after integers in a later block turns the sum into a float
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 1500) AS i CREATE (:N {x: CASE WHEN i = 1400 THEN 0.5 ELSE 1 END})
      """
    When executing query:
      """
      MATCH (n:N) RETURN sum(n.x) AS s, count(n.x) AS c
      """
    Then the result should be, in any order:
      | s      | c    |
      | 1499.5 | 1500 |

  Scenario: A text met after integers in a later block is still a type error
    Given an empty graph
    And having executed:
      """
      UNWIND range(1, 1500) AS i CREATE (:N {x: CASE WHEN i = 1400 THEN 'x' ELSE i END})
      """
    When executing query:
      """
      MATCH (n:N) RETURN avg(n.x) AS a
      """
    Then a TypeError should be raised at runtime: InvalidArgumentType
