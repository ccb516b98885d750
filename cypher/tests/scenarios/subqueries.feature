Feature: Subqueries and patterns inside expressions

  Scenario: EXISTS and COUNT are answered for each row from its variables
    Given an empty graph
    And having executed:
      """
      CREATE (a:P {name: 'a'})-[:T]->(b:P {name: 'b'}),
             (a)-[:T]->(c:P {name: 'c'}),
             (b)-[:U]->(c),
             (d:P {name: 'd'})
      """
    When executing query:
      """
      MATCH (n:P)
      RETURN n.name AS name,
             EXISTS { (n)-->() } AS out,
             COUNT { (n)-[:T]->() } AS t,
             COUNT { MATCH (n)--(m) WHERE m.name > n.name } AS later
      ORDER BY name
      """
    Then the result should be, in order:
      | name | out   | t | later |
      | 'a'  | true  | 2 | 2     |
      | 'b'  | true  | 0 | 1     |
      | 'c'  | false | 0 | 0     |
      | 'd'  | false | 0 | 0     |
    And no side effects

  Scenario: Pattern predicates filter rows and use every bound variable
    Given an empty graph
    And having executed:
      """
      CREATE (a:P {name: 'a'})-[:T]->(b:P {name: 'b'}),
             (b)-[:T]->(c:P {name: 'c'}),
             (a)-[:T]->(c)
      """
    When executing query:
      """
      MATCH (x:P), (y:P)
      WHERE (x)-->(y) AND NOT (y)-->(x) AND NOT (x)-->()-->(y)
      RETURN x.name AS x, y.name AS y
      ORDER BY x, y
      """
    Then the result should be, in order:
      | x   | y   |
      | 'a' | 'b' |
      | 'b' | 'c' |

  Scenario: A variable bound to null matches nothing inside the subquery
    Given an empty graph
    And having executed:
      """
      CREATE (:P {name: 'a'})-[:T]->(:P {name: 'b'}), (:Q {name: 'q'})
      """
    When executing query:
      """
      MATCH (q:Q)
      OPTIONAL MATCH (q)-->(n)
      RETURN n,
             EXISTS { (n)-->() } AS exists,
             COUNT { (n)-->() } AS count,
             [(n)-->(m) | m.name] AS names
      """
    Then the result should be, in any order:
      | n    | exists | count | names |
      | null | false  | 0     | []    |

  Scenario: Pattern comprehensions project each match, with paths and a WHERE
    Given an empty graph
    And having executed:
      """
      CREATE (a:P {name: 'a'})-[:T {w: 1}]->(:P {name: 'b'}),
             (a)-[:T {w: 2}]->(:P {name: 'c'}),
             (:P {name: 'd'})
      """
    When executing query:
      """
      MATCH (n:P)
      RETURN n.name AS name,
             [(n)-[r]->(m) WHERE r.w > 1 | m.name] AS heavy,
             [p = (n)-->() | length(p)] AS lengths,
             [(n)-->(m) | m.name + n.name] AS joined
      ORDER BY name
      """
    Then the result should be, in order (ignoring element order for lists):
      | name | heavy | lengths | joined       |
      | 'a'  | ['c'] | [1, 1]  | ['ba', 'ca'] |
      | 'b'  | []    | []      | []           |
      | 'c'  | []    | []      | []           |
      | 'd'  | []    | []      | []           |

  Scenario: The outer match's relationships are free inside subqueries and comprehensions
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T {w: 7}]->(:B {name: 'b'}),
             (a)-[:U]->(:C {name: 'c'})
      """
    When executing query:
      """
      MATCH (a:A)-[r:T]->(b)
      RETURN EXISTS { (a)-[:T]->() } AS again,
             COUNT { (a)-->() } AS all,
             EXISTS { (a)-[r]->(:C) } AS r_to_c,
             [(a)-[r]->(x) | x.name] AS along_r,
             [(a)-->(x) | x.name + toString(r.w)] AS with_r
      """
    Then the result should be, in any order (ignoring element order for lists):
      | again | all | r_to_c | along_r | with_r       |
      | true  | 2   | false  | ['b']   | ['b7', 'c7'] |

  Scenario: A relationship is matched once within one subquery pattern
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T]->(b:B)
      """
    When executing query:
      """
      MATCH (a:A)
      RETURN COUNT { (a)-[r1]->()<-[r2]-(a) } AS twice,
             COUNT { (a)-->()<--(a) } AS anonymous,
             size([(a)-[r1]->(x)<-[r2]-(a) | x]) AS comprehension
      """
    Then the result should be, in any order:
      | twice | anonymous | comprehension |
      | 0     | 0         | 0             |

  Scenario: Subqueries nest and see the variables of every enclosing level
    Given an empty graph
    And having executed:
      """
      CREATE (a:P {name: 'a'})-[:T]->(b:P {name: 'b'})-[:T]->(c:P {name: 'c'}),
             (a)-[:T]->(d:P {name: 'd'})
      """
    When executing query:
      """
      MATCH (n:P)
      RETURN n.name AS name,
             EXISTS { MATCH (n)-->(m) WHERE EXISTS { (m)-->() } } AS two_steps,
             [(n)-->(m) WHERE COUNT { (m)-->() } = 0 | m.name] AS to_leaves,
             [(n)-->(m) | [(m)-->(k) | n.name + m.name + k.name]] AS paths
      ORDER BY name
      """
    Then the result should be, in order (ignoring element order for lists):
      | name | two_steps | to_leaves | paths             |
      | 'a'  | true      | ['d']     | [['abc'], []]     |
      | 'b'  | false     | ['c']     | [[]]              |
      | 'c'  | false     | []        | []                |
      | 'd'  | false     | []        | []                |

  Scenario: EXISTS over a whole query and in a WHERE filter
    Given an empty graph
    And having executed:
      """
      CREATE (:P {name: 'a', age: 30})-[:T]->(:P {name: 'b', age: 40}),
             (:P {name: 'c', age: 50})
      """
    When executing query:
      """
      MATCH (n:P)
      WHERE NOT EXISTS { MATCH (n)<--(m) RETURN m }
        AND EXISTS { MATCH (m:P) WHERE m.age > n.age RETURN m.name }
      RETURN n.name AS name
      ORDER BY name
      """
    Then the result should be, in order:
      | name |
      | 'a'  |

  Scenario: EXISTS over an OPTIONAL MATCH always has a row
    Given an empty graph
    And having executed:
      """
      CREATE (:P {name: 'a'})-[:T]->(:P {name: 'b'})
      """
    When executing query:
      """
      MATCH (n:P)
      RETURN n.name AS name,
             EXISTS { OPTIONAL MATCH (n)-->(m) RETURN m } AS optional,
             EXISTS { MATCH (n) OPTIONAL MATCH (n)-->(m) WITH m WHERE m IS NOT NULL RETURN m } AS matched
      ORDER BY name
      """
    Then the result should be, in order:
      | name | optional | matched |
      | 'a'  | true     | true    |
      | 'b'  | true     | false   |

  Scenario: Shortest paths inside subqueries and comprehensions
    Given an empty graph
    And having executed:
      """
      CREATE (a:S {name: 'a'})-[:ROAD {d: 2}]->(b:M {name: 'b'})-[:ROAD {d: 1.5}]->(c:E {name: 'c'}),
             (a)-[:ROAD {d: 10}]->(c),
             (a)-[:ROAD {d: 1}]->(d:M {name: 'd'})-[:ROAD {d: 1}]->(c),
             (:S {name: 'x'})
      """
    When executing query:
      """
      MATCH (s:S)
      RETURN s.name AS name,
             EXISTS { MATCH p = shortestPath((s)-[:ROAD*]->(:E)) } AS reaches,
             EXISTS { MATCH p = shortestPath((s)-[:ROAD*2..]->(:E)) WHERE length(p) = 2 } AS two,
             COUNT { MATCH p = allShortestPaths((s)-[:ROAD*2..]->(e:E)) } AS all_two,
             COUNT { MATCH p = (s)-[r:ROAD *wShortest(r, n | r.d) total]->(:E) WHERE total = 2.0 } AS cheapest
      ORDER BY name
      """
    Then the result should be, in order:
      | name | reaches | two   | all_two | cheapest |
      | 'a'  | true    | true  | 2       | 1        |
      | 'x'  | false   | false | 0       | 0        |

  Scenario: Errors inside a subquery fail the query
    Given an empty graph
    And having executed:
      """
      CREATE (:P {x: 0})-[:T]->(:P {x: 1})
      """
    When executing query:
      """
      MATCH (n:P) RETURN [(n)-->(m) | 1 / m.x - 1 / n.x] AS v
      """
    Then a ArithmeticError should be raised at runtime: DivisionByZero

  Scenario: ORDER BY in a subquery reads a key the graph never stored from the maps beside a node
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})
      """
    And having executed:
      """
      CREATE (:B {x: 2}), (:B {x: 1})
      """
    When executing query:
      """
      MATCH (n:A)
      RETURN EXISTS {
        MATCH (m)
        WITH CASE WHEN m:A THEN m ELSE {rank: m.x} END AS v
        ORDER BY v.rank LIMIT 1
        WHERE v.rank = 1
        RETURN v
      } AS first
      """
    Then the result should be, in any order:
      | first |
      | true  |

  Scenario Outline: A pattern inside a predicate sees a variable bound by an earlier clause
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:R {w: 1}]->(:B {v: 1}), (:A {name: 'z'})-[:R {w: 2}]->(:B {v: 2}), (:X {k: 1})
      """
    When executing query:
      """
      <head> MATCH (a:A) WHERE <predicate> RETURN collect(a.name) AS names
      """
    Then the result should be, in any order (ignoring element order for lists):
      | names   |
      | <names> |

    Examples:
      | head              | predicate                                      | names      |
      | WITH 1 AS i       | (a)-[:R]->(:B {v: i})                          | ['a']      |
      | WITH 1 AS i       | NOT (a)-[:R]->(:B {v: i})                      | ['z']      |
      | WITH 1 AS i       | exists((a)-[:R]->(:B {v: i}))                  | ['a']      |
      | WITH 1 AS i       | EXISTS { (a)-[:R]->(:B {v: i}) }               | ['a']      |
      | WITH 1 AS i       | EXISTS { MATCH (a)-[:R]->(:B {v: i}) }         | ['a']      |
      | WITH 1 AS i       | COUNT { (a)-[:R]->(:B {v: i}) } > 0            | ['a']      |
      | WITH 1 AS i       | (a)-[:R {w: i}]->(:B)                          | ['a']      |
      | WITH 1 AS i       | NOT (a)-[:R {w: i}]->()                        | ['z']      |
      | WITH 1 AS i       | (a)-[:R*1..2 {w: i}]->()                       | ['a']      |
      | WITH 2 AS i       | (a)-->(:B {v: i}) OR (a)-->(:B {v: i - 1})     | ['a', 'z'] |
      | WITH [2] AS l     | (a)-->(:B {v: l[0]})                           | ['z']      |
      | WITH {v: 2} AS m  | (a)-->(:B {v: m.v})                            | ['z']      |
      | MATCH (x:X)       | (a)-->(:B {v: x.k})                            | ['a']      |
      | MATCH (x:X)       | NOT (a)-->(:B {v: x.k + 1})                    | ['a']      |

  Scenario Outline: Each row of an earlier clause gives a pattern predicate its own value, with or without an index
    Given an empty graph
    And having executed:
      """
      <index>
      """
    And having executed:
      """
      CREATE (:A)-[:R {w: 1}]->(:B {v: 1})
      """
    When executing query:
      """
      UNWIND [1, 2] AS i MATCH (a:A) WHERE <predicate> RETURN i, count(a) AS c
      """
    Then the result should be, in any order:
      | i   | c |
      | <i> | 1 |

    Examples:
      | index                  | predicate                             | i |
      | CREATE INDEX ON :B(v)  | (a)-[:R]->(:B {v: i})                 | 1 |
      | CREATE INDEX ON :B(v)  | NOT (a)-[:R]->(:B {v: i})             | 2 |
      | CREATE INDEX ON :B(v)  | COUNT { (a)-[:R]->(:B {v: i}) } = 1   | 1 |
      | CREATE INDEX ON :B(v)  | EXISTS { (a)-->(b:B {v: i}) }         | 1 |
      | CREATE INDEX ON :X(v)  | (a)-[:R]->(:B {v: i})                 | 1 |
      | CREATE INDEX ON :X(v)  | EXISTS { (a)-[:R {w: i}]->() }        | 1 |
      | CREATE INDEX ON :X(v)  | NOT exists((a)-[:R {w: i}]->())       | 2 |
