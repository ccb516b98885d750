Feature: Single-hop expansion and the filtered expansion

  Scenario: A loop seen in both directions is one row
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T {id: 1}]->(a)
      """
    When executing query:
      """
      MATCH (a:A)-[r]-(b) RETURN r.id AS r, b.name AS b
      """
    Then the result should be, in any order:
      | r | b   |
      | 1 | 'a' |

  Scenario: A loop in one direction is one row
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T {id: 1}]->(a)
      """
    When executing query:
      """
      MATCH (a:A)<-[r]-(b) RETURN r.id AS r, b.name AS b
      """
    Then the result should be, in any order:
      | r | b   |
      | 1 | 'a' |

  Scenario: Both directions give the outgoing and the incoming relationships
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'}), (b:B {name: 'b'}), (c:C {name: 'c'}),
             (a)-[:T {id: 1}]->(b), (c)-[:T {id: 2}]->(a)
      """
    When executing query:
      """
      MATCH (a:A)-[r]-(x) RETURN r.id AS r, x.name AS x
      """
    Then the result should be, in any order:
      | r | x   |
      | 1 | 'b' |
      | 2 | 'c' |

  Scenario: A type named twice gives each relationship once; an unknown type gives nothing
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T {id: 1}]->(:B), (a)-[:U {id: 2}]->(:B)
      """
    When executing query:
      """
      MATCH (:A)-[r:T|T|NEVER]->() RETURN r.id AS r
      """
    Then the result should be, in any order:
      | r |
      | 1 |

  Scenario: A target bound earlier only takes the relationships to it
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T {id: 1}]->(b:B {name: 'b'}), (a)-[:T {id: 2}]->(:B {name: 'c'}), (a)-[:T {id: 3}]->(b)
      """
    When executing query:
      """
      MATCH (b:B {name: 'b'}) MATCH (a:A)-[r:T]->(b) RETURN r.id AS r, b.name AS b
      """
    Then the result should be, in any order:
      | r | b   |
      | 1 | 'b' |
      | 3 | 'b' |

  Scenario: A target bound to an unknown type name matches nothing
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T]->(b:B)
      """
    When executing query:
      """
      MATCH (a:A), (b:B) MATCH (a)-[r:NEVER]->(b) RETURN r
      """
    Then the result should be empty

  Scenario: A relationship bound to another variable of the pattern is not used again
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(b:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (x)-[r1]-(y)-[r2]-(z) RETURN x.name AS x, y.name AS y, z.name AS z
      """
    Then the result should be empty

  Scenario: Two hops over different relationships may come back to the start
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(b:B {name: 'b'}), (b)-[:T]->(a)
      """
    When executing query:
      """
      MATCH (x:A)-[r1]->(y)-[r2]->(z) RETURN x.name AS x, y.name AS y, z.name AS z
      """
    Then the result should be, in any order:
      | x   | y   | z   |
      | 'a' | 'b' | 'a' |

  Scenario: A null start node gives no rows
    Given an empty graph
    And having executed:
      """
      CREATE (:A)
      """
    When executing query:
      """
      OPTIONAL MATCH (n:Nobody) WITH n MATCH (n)-[r]->(m) RETURN m
      """
    Then the result should be empty

  Scenario: A start that is not a node is a type error
    Given an empty graph
    When executing query:
      """
      UNWIND [1] AS n MATCH (n)-[r]->(m) RETURN m
      """
    Then a TypeError should be raised at runtime: *

  Scenario: LIMIT over an expansion
    Given an empty graph
    And having executed:
      """
      CREATE (a:A) WITH a UNWIND range(1, 5) AS i CREATE (a)-[:T {i: i}]->(:B)
      """
    When executing query:
      """
      MATCH (a:A)-[r:T]->(b) RETURN r.i AS i ORDER BY i LIMIT 3
      """
    Then the result should be, in order:
      | i |
      | 1 |
      | 2 |
      | 3 |

  Scenario: A label test on the target while expanding
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:KNOWS]->(:Person {name: 'p'}), (a)-[:KNOWS]->(:Robot {name: 'r'})
      """
    When executing query:
      """
      MATCH (a:A)-[r:KNOWS]->(b) WHERE b:Person RETURN b.name AS b
      """
    Then the result should be, in any order:
      | b   |
      | 'p' |

  Scenario: A label the graph has never seen gives no rows
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:KNOWS]->(:Person)
      """
    When executing query:
      """
      MATCH (a:A)-[r:KNOWS]->(b) WHERE b:Martian RETURN b
      """
    Then the result should be empty

  Scenario: A value list on the relationship, with and without a relationship index
    Given an empty graph
    And having executed:
      """
      CREATE (a:A), (a)-[:KNOWS {since: '2020'}]->(:B {n: 1}), (a)-[:KNOWS {since: '2021'}]->(:B {n: 2}),
             (a)-[:KNOWS {since: '2019'}]->(:B {n: 3}), (a)-[:KNOWS]->(:B {n: 4}), (a)-[:LIKES {since: '2020'}]->(:B {n: 5})
      """
    When executing query:
      """
      MATCH (a:A)-[r:KNOWS]->(b) WHERE r.since IN ['2020', '2021'] RETURN b.n AS n
      """
    Then the result should be, in any order:
      | n |
      | 1 |
      | 2 |
    When executing query:
      """
      CREATE EDGE INDEX ON :KNOWS(since)
      """
    When executing query:
      """
      MATCH (a:A)-[r:KNOWS]->(b) WHERE r.since IN ['2020', '2021'] RETURN b.n AS n
      """
    Then the result should be, in any order:
      | n |
      | 1 |
      | 2 |
    When executing query:
      """
      MATCH (a:A)-[r]->(b) WHERE r.since = '2020' OR r.since = '2019' RETURN b.n AS n
      """
    Then the result should be, in any order:
      | n |
      | 1 |
      | 3 |
      | 5 |
    When executing query:
      """
      MATCH (a:A)-[r:KNOWS]->(b) WHERE r.since IN [] RETURN b.n AS n
      """
    Then the result should be empty

  Scenario: NOT IN drops the relationships without the property, as its null says
    Given an empty graph
    And having executed:
      """
      CREATE (a:A), (a)-[:T {kind: 'x'}]->(:B {n: 1}), (a)-[:T {kind: 'y'}]->(:B {n: 2}), (a)-[:T]->(:B {n: 3})
      """
    When executing query:
      """
      MATCH (a:A)-[r:T]->(b) WHERE NOT r.kind IN ['x'] RETURN b.n AS n
      """
    Then the result should be, in any order:
      | n |
      | 2 |

  Scenario: An inequality answered from a node index drops the equal and the missing values
    Given an empty graph
    And having executed:
      """
      CREATE INDEX ON :Person(age)
      """
    And having executed:
      """
      CREATE (a:A), (a)-[:KNOWS]->(:Person {name: 'thirty', age: 30}), (a)-[:KNOWS]->(:Person {name: 'forty', age: 40}),
             (a)-[:KNOWS]->(:Person {name: 'none'}), (a)-[:KNOWS]->(:Person {name: 'float', age: 30.0}),
             (a)-[:KNOWS]->(:Robot {name: 'robot', age: 41})
      """
    When executing query:
      """
      MATCH (a:A)-[:KNOWS]->(b) WHERE b:Person AND b.age <> 30 RETURN b.name AS b
      """
    Then the result should be, in any order:
      | b       |
      | 'forty' |

  Scenario: A bound target is tested with the whole predicate
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T {w: 1}]->(b:B {name: 'b'}), (a)-[:T {w: 2}]->(b), (a)-[:T {w: 3}]->(:B {name: 'c'})
      """
    When executing query:
      """
      MATCH (a:A), (b:B {name: 'b'})
      MATCH (a)-[r:T]->(b) WHERE r.w > 1 RETURN r.w AS w
      """
    Then the result should be, in any order:
      | w |
      | 2 |

  Scenario: A filter over a variable-length expansion keeps the order of the expansion
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {n: 0})-[:T]->(b {n: 1})-[:T]->(c {n: 2})-[:T]->(d {n: 3})
      """
    When executing query:
      """
      MATCH (a:A)-[r:T*1..3]->(x) WHERE x.n > 1 RETURN x.n AS n, size(r) AS hops
      """
    Then the result should be, in any order:
      | n | hops |
      | 2 | 2    |
      | 3 | 3    |
